// Uploads against a demo service that misbehaves on purpose (--faults): connections that break off in the
// middle of the body, 503 with Retry-After, slow answers, and answers lost after the file was stored. Every
// file dragged in ends stored exactly once, and every row completed.
import assert from "node:assert/strict";
import { test } from "node:test";
import { uploadThroughFaults } from "./faultRun.mjs";
import { sha256 } from "./harness.mjs";

for (const faults of ["mid-body:50", "unavailable:50", "slow:50,slow-ms:1500", "lost-answer:50"]) {
  test(`with ${faults} of the uploads faulted, every file is stored exactly once`, async () => {
    const { files, stored, statuses } = await uploadThroughFaults(faults, 4);
    assert.deepEqual(statuses, ["completed", "completed", "completed", "completed"]);
    assert.deepEqual(stored, Object.fromEntries(Object.entries(files).map(([name, bytes]) => [name, [sha256(bytes)]])));
  });
}
