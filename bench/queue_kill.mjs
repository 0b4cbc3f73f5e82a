// Kill test of the kept upload queue's database: a writer that adds drops, marks their uploads started,
// stored (deleting the row and its grant) and unanswered, sets failures and removes rows, as the upload
// queue does, is killed with SIGKILL at a random moment, 1,000 times by default. After each kill the
// database is opened and checked (build-dir/bench/queue_kill_driver check: integrity, schema, every
// column of every row as written, grants included, statuses the queue keeps, queue order, and every drop
// in a state that was really committed, never older than the one announced before the kill, never part
// of a transaction). The next writer goes on with the same database, as the app does after a crash.
//   node bench/queue_kill.mjs <build-dir> [kills]
// Prints the kills, the bad states and the transactions the writers announced; exits non-zero when any
// state was bad.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const buildDir = resolve(process.argv[2] ?? "build-test");
const kills = Number(process.argv[3] ?? 1000);
const driver = join(buildDir, "bench", "queue_kill_driver");
if (!existsSync(driver)) {
  console.error(`no ${driver}: build the project first (script/build ${process.argv[2] ?? "build-test"})`);
  process.exit(2);
}

const folder = mkdtempSync(join(tmpdir(), "tarnwick-queue-kill-"));
let badStates = 0;
let transactions = 0;
let setAside = 0;
let rowsSeen = 0;
let beforeOpen = 0;
let ahead = 0;

// One writer, killed after `delayMs`; answers what it announced.
function runOnce(delayMs) {
  return new Promise((done, fail) => {
    const child = spawn(driver, ["write", folder], {
      stdio: ["ignore", "pipe", "inherit"],
    });
    const seen = { discard: false, aside: false, drop: 0, done: 0, lines: 0 };
    let buffered = "";
    child.stdout.on("data", (chunk) => {
      buffered += chunk;
      const lines = buffered.split("\n");
      buffered = lines.pop();
      for (const line of lines) {
        if (line === "discard") seen.discard = true;
        else if (line === "aside") seen.aside = true;
        else {
          const [drop, done] = line.split(" ").map(Number);
          seen.drop = drop;
          seen.done = done;
          seen.lines++;
        }
      }
    });
    child.on("error", fail);
    const timer = setTimeout(() => child.kill("SIGKILL"), delayMs);
    child.on("close", (code, signal) => {
      clearTimeout(timer);
      if (signal !== "SIGKILL") fail(new Error(`the writer ended by itself (${code}) before the kill`));
      else done(seen);
    });
  });
}

const started = performance.now();
try {
  for (let round = 1; round <= kills; round++) {
    // Opening takes a few milliseconds; the kills land from inside the open to deep into a run of drops.
    const seen = await runOnce(1 + Math.random() * 80);
    transactions += seen.lines;
    if (!seen.discard) beforeOpen++;
    if (seen.aside) {
      setAside++;
      badStates++;
      console.log(`kill ${round}: the writer found the database unreadable and set it aside`);
    }
    const check = spawnSync(driver, ["check", folder, seen.discard ? "1" : "0", String(seen.drop), String(seen.done)], {
      encoding: "utf8",
    });
    if (check.status !== 0) throw new Error(`the check failed to run: ${check.stderr}`);
    const found = JSON.parse(check.stdout);
    rowsSeen = Math.max(rowsSeen, found.rows);
    if (found.ahead) ahead++;
    if (found.problems.length > 0) {
      badStates++;
      console.log(`kill ${round}: ${found.problems.slice(0, 5).join("; ")}`);
    }
  }
} finally {
  rmSync(folder, { recursive: true, force: true });
}
const seconds = ((performance.now() - started) / 1000).toFixed(1);
console.log(
  `kills: ${kills}, bad states: ${badStates} (set aside: ${setAside}), transactions announced: ${transactions}, ` +
    `most rows found after a kill: ${rowsSeen} (${seconds} s)`,
);
console.log(
  `kills before the database was open and its leftovers discarded: ${beforeOpen}; ` +
    `kills between a commit and its announcement: ${ahead}`,
);
process.exit(badStates === 0 ? 0 : 1);
