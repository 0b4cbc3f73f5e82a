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
  // Every other request stored in part: the first copy of whichever file reached the service second (both
  // are on the wire together), and nothing else.
  const mixed = await uploadThroughFaults("partial:50", 2);
  assert.deepEqual(mixed.statuses, ["completed", "completed"]);
  const names = Object.keys(mixed.files);
  const [whole, cut] = mixed.stored[names[0]].length === 1 ? names : [...names].reverse();
  assert.deepEqual(mixed.stored[whole], [sha256(mixed.files[whole])]);
  assert.deepEqual(mixed.stored[cut].sort(), [sha256(mixed.files[cut]), half(mixed.files[cut])].sort());

  const partial = await uploadThroughFaults("partial:100", 1);
  assert.deepEqual(partial.statuses, ["error"]);
  assert.match(partial.texts[0], /The service stored 32\.0 KB of 64\.0 KB; a partial copy is on the service/);
  const [only] = Object.keys(partial.files);
  assert.deepEqual(partial.stored[only], [half(partial.files[only]), half(partial.files[only])]);
});
