// Kill test: the store service is killed with SIGKILL at a random moment while it writes its stores,
// 1,000 times; after each kill every store file must parse and hold a state that was really written
// (the newest the writer had started, or an older one; never a cut-off file or a mix of two states), and
// no file may go back to a state older than one seen after an earlier kill.
//   node bench/store_kill.mjs <build-dir> [kills]
// The writer is build-dir/bench/store_kill_driver (the real store module; see its header for why not the
// app). Prints the number of kills and of bad files; exits non-zero when any file was bad.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { isDeepStrictEqual } from "node:util";

const buildDir = resolve(process.argv[2] ?? "build-test");
const kills = Number(process.argv[3] ?? 1000);
const driver = join(buildDir, "bench", "store_kill_driver");
if (!existsSync(driver)) {
  console.error(`no ${driver}: build the project first (script/build ${process.argv[2] ?? "build-test"})`);
  process.exit(2);
}

const stores = ["settings.json", "patient-cache.json", "file-cache.json"];
// The upload queue joins the test once the interface keeps it in a store; it is written the way the queue
// writes it, by explicit saves.
const uiSources = readdirSync("ui", { recursive: true }).filter(
  (f) => /\.tsx?$/.test(f) && !f.includes("node_modules"),
);
const keepsQueue = uiSources.some((f) => readFileSync(join("ui", f), "utf8").includes('"upload-queue.json"'));
const driverArgs = keepsQueue ? [...stores, "save:upload-queue.json"] : stores;
if (keepsQueue) stores.push("upload-queue.json");

// The same value the driver builds for state n.
function state(n) {
  const count = n % 11 === 0 ? 400 : (n * 7) % 60;
  const rows = [];
  for (let i = 0; i < count; i++) rows.push({ id: `r${n}-${i}`, name: `patient ${i}`, orderCount: (i * n) % 97 });
  return { seq: n, rows, note: "x".repeat((n * 13) % 3000) };
}

const folder = mkdtempSync(join(tmpdir(), "tarnwick-kill-"));
const newest = new Map(stores.map((s) => [s, 0]));
// The newest state any run started; a run killed before its first announcement leaves the files of the runs
// before it.
let newestStarted = 0;
let badFiles = 0;

function runOnce(delayMs) {
  return new Promise((done, fail) => {
    const child = spawn(driver, [folder, ...driverArgs], { stdio: ["ignore", "pipe", "inherit"] });
    let announced = 0;
    let buffered = "";
    child.stdout.on("data", (chunk) => {
      buffered += chunk;
      const lines = buffered.split("\n");
      buffered = lines.pop();
      for (const line of lines) announced = Math.max(announced, Number(line));
    });
    child.on("error", fail);
    const timer = setTimeout(() => child.kill("SIGKILL"), delayMs);
    child.on("close", (code, signal) => {
      clearTimeout(timer);
      if (signal !== "SIGKILL") fail(new Error(`the writer ended by itself (${code}) before the kill`));
      else done(announced);
    });
  });
}

function check(announced, round) {
  newestStarted = Math.max(newestStarted, announced);
  for (const name of stores) {
    const file = join(folder, name);
    if (!existsSync(file)) continue; // killed before its first write
    const problem = (() => {
      let parsed;
      try {
        parsed = JSON.parse(readFileSync(file, "utf8"));
      } catch (error) {
        return `does not parse: ${error.message}`;
      }
      const n = parsed?.state?.seq;
      if (!Number.isInteger(n)) return "holds no state";
      if (!isDeepStrictEqual(parsed, { state: state(n) })) return `holds a state ${n} that was never written`;
      if (n > newestStarted) return `holds state ${n}, newer than the newest started (${newestStarted})`;
      if (n < newest.get(name)) return `went back from state ${newest.get(name)} to ${n}`;
      newest.set(name, n);
      return null;
    })();
    if (problem) {
      badFiles++;
      console.log(`kill ${round}: ${name} ${problem}`);
    }
  }
}

const started = performance.now();
try {
  for (let round = 1; round <= kills; round++) {
    // Start-up takes a few milliseconds; the kills land from before the first write to deep into a run.
    const announced = await runOnce(2 + Math.random() * 120);
    check(announced, round);
  }
} finally {
  rmSync(folder, { recursive: true, force: true });
}
const seconds = ((performance.now() - started) / 1000).toFixed(1);
console.log(`stores: ${stores.join(", ")}`);
console.log(
  `kills: ${kills}, bad files: ${badFiles}, states reached: ${[...newest.values()].join(", ")} (${seconds} s)`,
);
process.exit(badFiles === 0 ? 0 : 1);
