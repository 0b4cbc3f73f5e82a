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

// A service that answers for a file it stored only in part (its record names the smaller size): the row is
// not shown as uploaded; it is sent again once by itself, and fails with what was stored when that copy is
// partial too. The service keeps each partial copy, as a real one would.
test("a file the service stored only in part is sent again once, then fails saying what was stored", async () => {
  const half = (bytes) => sha256(bytes.subarray(0, bytes.length / 2));
  // Every other request stored in part: the second file's first copy, and nothing else.
  const mixed = await uploadThroughFaults("partial:50", 2);
  assert.deepEqual(mixed.statuses, ["completed", "completed"]);
  const [a, b] = Object.keys(mixed.files).sort();
  assert.deepEqual(mixed.stored[a], [sha256(mixed.files[a])]);
  assert.deepEqual(mixed.stored[b].sort(), [sha256(mixed.files[b]), half(mixed.files[b])].sort());

  const partial = await uploadThroughFaults("partial:100", 1);
  assert.deepEqual(partial.statuses, ["error"]);
  assert.match(partial.texts[0], /The service stored 32\.0 KB of 64\.0 KB; a partial copy is on the service/);
  const [only] = Object.keys(partial.files);
  assert.deepEqual(partial.stored[only], [half(partial.files[only]), half(partial.files[only])]);
});
