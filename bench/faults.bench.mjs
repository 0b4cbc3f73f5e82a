// 100 files dragged onto an open patient while 30 % of the upload requests are faulted (10 % each: the
// connection breaking off mid-body, 503 with Retry-After, the answer lost after the file was stored).
// Prints the files lost and the files stored twice; both must be 0.
//   tests/e2e/run.sh <build-dir> bench/faults.bench.mjs
import { test } from "node:test";
import { uploadThroughFaults } from "../tests/e2e/faultRun.mjs";
import { sha256 } from "../tests/e2e/harness.mjs";

test("100 files through 30 % faulted uploads", async () => {
  const started = performance.now();
  const { files, stored, statuses } = await uploadThroughFaults("mid-body:10,unavailable:10,lost-answer:10", 100, {
    timeout: 900000,
  });
  const lost = Object.keys(files).filter((name) => !(stored[name] ?? []).includes(sha256(files[name])));
  const twice = Object.entries(stored)
    .filter(([, hashes]) => hashes.length > 1)
    .map(([name]) => name);
  const failed = statuses.filter((s) => s !== "completed").length;
  console.log(`100 files, 30 % of upload requests faulted: ${((performance.now() - started) / 1000).toFixed(1)} s`);
  console.log(`rows completed: ${100 - failed}, failed: ${failed}`);
  console.log(`files lost: ${lost.length}${lost.length ? ` (${lost.join(", ")})` : ""}`);
  console.log(`files stored twice: ${twice.length}${twice.length ? ` (${twice.join(", ")})` : ""}`);
  if (lost.length || twice.length) throw new Error("files lost or stored twice");
});
