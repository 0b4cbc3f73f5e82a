// The DICOM facts of a 500-slice series (512 KiB a slice, a 20 KiB private block before the patient module),
// each file parsed afresh by the host's reader (build-dir/bench/dicom_facts_driver, one process over all the
// files: in one batch as the facts command reads them, and one file after another), against
// `dcmdump -q +st 0020,000e` over the same files in one process, in the same run. Target: the batch at most 1.2
// times dcmdump's time, with a warm page cache; with a cold one (every page of the series dropped before each
// run: `sync; echo 3 > /proc/sys/vm/drop_caches`, root only) the figures are printed too.
//   node bench/dicom_facts.bench.mjs <build-dir> [warm rounds, default 7] [cold rounds, default 3]
// BENCH_DIR: where the series is written (default: a new folder in the temporary folder, which should be on
// a disk, not in memory, for the cold figures to mean anything); TARNWICK_PYTHON: the Python that runs
// tests/dicom/make_variants.py (default /usr/bin/python3). Exits non-zero when the warm ratio is over 1.2.
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const buildDir = resolve(process.argv[2] ?? "build-test");
const warmRounds = Number(process.argv[3] ?? 7);
const coldRounds = Number(process.argv[4] ?? 3);
const driver = join(buildDir, "bench", "dicom_facts_driver");
if (!existsSync(driver)) {
  console.error(`no ${driver}: build the project first (script/build ${process.argv[2] ?? "build-test"})`);
  process.exit(2);
}
const slices = 500;
const sliceBytes = 512 * 1024;
const privateBytes = 20 * 1024;

const own = !process.env.BENCH_DIR;
const folder = process.env.BENCH_DIR ?? mkdtempSync(join(tmpdir(), "tarnwick-dicom-bench-"));
const python = process.env.TARNWICK_PYTHON ?? "/usr/bin/python3";
execFileSync(
  python,
  ["tests/dicom/make_variants.py", "--series", folder, `${slices}`, `${sliceBytes}`, `${privateBytes}`],
  {
    stdio: "inherit",
  },
);
const files = readdirSync(folder)
  .filter((f) => f.startsWith("IMG"))
  .sort()
  .map((f) => join(folder, f));
if (files.length !== slices || files.some((f) => statSync(f).size !== sliceBytes)) {
  console.error(`the series in ${folder} is not ${slices} slices of ${sliceBytes} bytes`);
  process.exit(2);
}

function timed(command, args) {
  const start = process.hrtime.bigint();
  const run = spawnSync(command, args, { encoding: "utf8", maxBuffer: 64 * 1024 * 1024 });
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  if (run.status !== 0) {
    console.error(`${command} failed (${run.status}): ${(run.stderr ?? "").slice(0, 2000)}`);
    process.exit(1);
  }
  return { ms, stdout: run.stdout };
}

const host = (options) => () => {
  const run = timed(driver, [...options, ...files]);
  const [withFacts, without, series] = run.stdout.trim().split(" ").map(Number);
  if (withFacts !== slices || without !== 0 || series !== 1) {
    console.error(`the reader gave facts for ${withFacts} files, none for ${without}, ${series} series`);
    process.exit(1);
  }
  return run.ms;
};
const dcmdump = () => {
  const run = timed("dcmdump", ["-q", "+st", "0020,000e", ...files]);
  if ((run.stdout.match(/\(0020,000e\)/g) ?? []).length !== slices) {
    console.error("dcmdump did not reach Series Instance UID in every file");
    process.exit(1);
  }
  return run.ms;
};
// The facts command's way (one batch, the next files read ahead), one file after another, and dcmdump.
const sides = { batch: host([]), each: host(["--each"]), dcmdump };

function dropCaches() {
  try {
    execFileSync("sync");
    writeFileSync("/proc/sys/vm/drop_caches", "3\n");
    return true;
  } catch {
    return false;
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const load = () => {
  try {
    return execFileSync("cat", ["/proc/loadavg"], { encoding: "utf8" }).split(" ").slice(0, 2).join(" ");
  } catch {
    return "?";
  }
};

function rounds(count, before) {
  const names = Object.keys(sides);
  const times = Object.fromEntries(names.map((name) => [name, []]));
  for (let i = 0; i < count; i++) {
    // Each side goes first in turn, so none always finds another's pages or CPU state.
    const order = names.map((_, k) => names[(i + k) % names.length]);
    for (const name of order) {
      if (before && !before()) return null;
      times[name].push(sides[name]());
    }
  }
  return times;
}

function report(label, times) {
  const m = Object.fromEntries(Object.entries(times).map(([name, xs]) => [name, median(xs)]));
  const all = (name) => times[name].map((x) => x.toFixed(0)).join(" ");
  const each = (ms) => `${ms.toFixed(0)} ms (${(ms / slices).toFixed(2)} ms a file)`;
  console.log(
    `${label}: the facts command's batch ${each(m.batch)}, one file at a time ${each(m.each)}, dcmdump ` +
      `${each(m.dcmdump)}; ratios ${(m.batch / m.dcmdump).toFixed(2)} (batch) and ` +
      `${(m.each / m.dcmdump).toFixed(2)} (one at a time) (medians; batch ${all("batch")}, one at a time ` +
      `${all("each")}, dcmdump ${all("dcmdump")}; load ${load()})`,
  );
  return m.batch / m.dcmdump;
}

console.log(
  `series: ${slices} slices of ${sliceBytes / 1024} KiB, ${privateBytes / 1024} KiB private block, in ${folder}`,
);
for (const side of Object.values(sides)) side(); // one run each to bring the files into the page cache
const warmRatio = report(`warm page cache, ${warmRounds} rounds`, rounds(warmRounds));
let status = warmRatio <= 1.2 ? 0 : 1;
if (status) console.log(`warm ratio ${warmRatio.toFixed(2)} is over the target of 1.2`);
if (coldRounds > 0) {
  const cold = rounds(coldRounds, dropCaches);
  if (cold) report(`cold page cache, ${coldRounds} rounds`, cold);
  else console.log("cold page cache: skipped, /proc/sys/vm/drop_caches cannot be written here (needs root)");
}
if (own) rmSync(folder, { recursive: true, force: true });
process.exit(status);
