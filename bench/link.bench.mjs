// Upload runs over a link like a clinic's: the demo service behind a delay line (bench/delay_line.mjs) that
// takes the port the app was built for, at 40 ms round trip with a 40 Mbit/s uplink and at 80 ms with
// 20 Mbit/s. Each run is a real drag of a real folder (or file) onto an open patient, timed from letting go
// until the service has stored the last file (its --timing-log, read with the same monotonic clock as this
// file's), with 1, 2, 3, 4 and 6 files sent at once (the app's preferences.json, written before it starts),
// beside curl on one connection, `curl --parallel --parallel-max N` and the link's floor (the files' bytes ÷
// the bandwidth + one round trip). Then, on loopback, the time from the service answering the patient's file
// listing (the check for files the patient already has) to the first body byte of the upload.
//   tests/e2e/run.sh <build-dir> bench/link.bench.mjs
// BENCH_QUICK=1 is one round on the first link with N = 1 and the default; bench/README.md says what else
// can be chosen. A missed target is printed, never a failure: only a run that cannot be made fails.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { startDelayLine } from "./delay_line.mjs";
import {
  demoUser,
  dragFiles,
  DROP_ZONE as ZONE,
  freePort,
  openPatient,
  scratchDir,
  screenPointOf,
  serviceOrigin,
  servicePort,
  signIn,
  startApp,
  startService,
} from "../tests/e2e/harness.mjs";
import { dicomSlice } from "../tests/e2e/dicom.mjs";

const KiB = 1024;
const MiB = 1024 * KiB;
const APP_PATIENT = "Pieter van der Berg";
// curl's files go to another patient: the app's checks look at its own patient's newest files only.
const CURL_PATIENT = "Anna Maria Smith";
const LIMIT_MBIT = 10;

const QUICK = process.env.BENCH_QUICK === "1";
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? (QUICK ? 1 : 3));
const LINKS = (process.env.BENCH_LINKS ?? (QUICK ? "40/40" : "40/40,80/20")).split(",").map((link) => {
  const [rttMs, upMbit] = link.split("/").map(Number);
  if (!(rttMs > 0 && upMbit > 0)) throw new Error(`BENCH_LINKS: "${link}" is not <round trip ms>/<uplink Mbit/s>`);
  return { rttMs, upMbit };
});
const DEFAULT_N = Number(process.env.BENCH_DEFAULT_N ?? builtDefault());
const NS = [
  ...new Set([
    1,
    DEFAULT_N,
    ...(process.env.BENCH_N ?? (QUICK ? "" : "1,2,3,4,6")).split(",").filter(Boolean).map(Number),
  ]),
].sort((a, b) => a - b);
const PARTS = new Set(
  (process.env.BENCH_ONLY ?? "slices,small,big,limit,first-byte").split(",").map((part) => part.trim()),
);
const RUN_TIMEOUT_MS = Number(process.env.BENCH_RUN_TIMEOUT_MS ?? 5 * 60 * 1000);

/**
 * The number of files sent at once the page is built with (DEFAULT_FILES_AT_ONCE in ui/), read from its
 * source so that the targets are checked at the product's own default; 4 when the source does not say.
 */
function builtDefault() {
  const ui = new URL("../ui/", import.meta.url).pathname;
  for (const entry of readdirSync(ui, { recursive: true })) {
    if (entry.startsWith("node_modules") || !/\.tsx?$/.test(entry) || /\.test\.tsx?$/.test(entry)) continue;
    const found = /DEFAULT_FILES_AT_ONCE\s*=\s*(\d+)/.exec(readFileSync(join(ui, entry), "utf8"));
    if (found) return Number(found[1]);
  }
  return 4;
}

// ---------------------------------------------------------------------------------------------------------
// Clocks and the service's timing log

/** The monotonic clock the service's timing log is written with (CLOCK_MONOTONIC), in ms. */
const monoNow = () => Number(process.hrtime.bigint()) / 1e6;
/** A performance.now() reading on the monotonic clock. */
const monoOf = (perfMs) => perfMs + (monoNow() - performance.now());

/** The lines of the service's --timing-log, read as it grows: { ms, what }. */
class TimingLog {
  constructor(path) {
    this.path = path;
    this.read = 0;
    this.lines = [];
  }

  update() {
    if (!existsSync(this.path)) return;
    const fresh = readFileSync(this.path).subarray(this.read);
    const cut = fresh.lastIndexOf("\n");
    if (cut < 0) return;
    this.read += cut + 1;
    for (const line of fresh.subarray(0, cut).toString("utf8").split("\n")) {
      const space = line.indexOf(" ");
      this.lines.push({ ms: Number(line.slice(0, space)) / 1e6, what: line.slice(space + 1) });
    }
  }

  /** Where the log stands now, for `since`. */
  mark() {
    this.update();
    return this.lines.length;
  }

  since(mark) {
    this.update();
    return this.lines.slice(mark);
  }
}

/**
 * Waits until the service has stored every one of `names` since `mark`, each exactly once, and answers the
 * uploads (head, first body bytes, stored, length) by name and the moment the last was stored.
 */
async function storedAll(log, mark, names, timeout = 30000) {
  const wanted = new Set(names);
  const deadline = Date.now() + timeout;
  for (;;) {
    const heads = new Map();
    const uploads = new Map();
    const stored = new Map();
    for (const { ms, what } of log.since(mark)) {
      const [kind, seq, ...rest] = what.split(" ");
      if (kind === "upload-head") heads.set(seq, { head: ms, length: Number(rest[0].slice("length=".length)) });
      else if (kind === "upload-body" && heads.has(seq)) heads.get(seq).body ??= ms;
      else if (kind === "stored") {
        const name = rest.join(" ");
        if (!wanted.has(name)) continue;
        stored.set(name, (stored.get(name) ?? 0) + 1);
        uploads.set(name, { ...heads.get(seq), stored: ms });
      }
    }
    if (stored.size === wanted.size) {
      const twice = [...stored].filter(([, n]) => n > 1).map(([name]) => name);
      if (twice.length) throw new Error(`stored more than once: ${twice.slice(0, 5).join(", ")}`);
      return { uploads, last: Math.max(...[...uploads.values()].map((u) => u.stored)) };
    }
    if (Date.now() > deadline) {
      const missing = names.filter((name) => !stored.has(name));
      throw new Error(`${missing.length} files never stored (${missing.slice(0, 5).join(", ")})`);
    }
    await sleep(20);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Files

let seed = Date.now();

/** A folder `prefix` in a scratch folder of its own, with `count` files `<prefix>-<i>.<extension>`. */
function makeFolder(prefix, count, extension, bytesOf) {
  const dir = join(scratchDir(prefix), prefix);
  mkdirSync(dir);
  const digits = String(count - 1).length;
  const names = [];
  for (let i = 0; i < count; i++) {
    const name = `${prefix}-${String(i).padStart(digits, "0")}.${extension}`;
    writeFileSync(join(dir, name), bytesOf(i));
    names.push(name);
  }
  return { dir, names, paths: names.map((name) => join(dir, name)) };
}

/**
 * The works, each as `make(prefix, patient)`: a fresh copy for one run (new names and, for DICOM, new
 * instance UIDs, so that the app's checks never take a run for one before it) and how to drop it.
 */
const WORKS = {
  slices: {
    title: "100 DICOM slices of 256 KiB",
    bytes: 100 * 256 * KiB,
    extension: "dcm",
    type: "application/dicom",
    make(prefix, patient) {
      const series = seed++;
      const made = makeFolder(prefix, 100, "dcm", (slice) =>
        dicomSlice({
          // As a scanner writes it: family name, "^", given name.
          patientName: `${patient.lastName}^${patient.firstName}`,
          patientId: patient.externalId,
          slice,
          size: 256 * KiB,
          instance: `2.25.${series}${String(slice).padStart(3, "0")}`,
        }),
      );
      return { ...made, dropped: [made.dir] };
    },
  },
  small: {
    title: "200 files of 2 KiB",
    bytes: 200 * 2 * KiB,
    extension: "pdf",
    type: "application/pdf",
    make(prefix) {
      const made = makeFolder(prefix, 200, "pdf", (i) => Buffer.alloc(2 * KiB, i % 251));
      return { ...made, dropped: [made.dir] };
    },
  },
  big: {
    title: "one 25 MiB file",
    bytes: 25 * MiB,
    extension: "pdf",
    type: "application/pdf",
    make(prefix) {
      const made = makeFolder(prefix, 1, "pdf", () => Buffer.alloc(25 * MiB, seed++ % 251));
      return { ...made, dropped: made.paths };
    },
  },
};

const removeRun = (files) => rmSync(join(files.dir, ".."), { recursive: true, force: true });

// ---------------------------------------------------------------------------------------------------------
// The service, the link and curl

/** Memory-backed storage when there is some: the service's fsyncs on a shared disk would be measured too. */
function serviceDataDir() {
  return existsSync("/dev/shm") ? mkdtempSync("/dev/shm/tarnwick-link-bench-") : scratchDir("service");
}

/**
 * The demo service on `port` with its timing log, signed in once for curl, with the two patients. Records
 * are written once a second, not after every upload (which would grow with the files stored).
 */
async function startLoggedService(port, origin) {
  const dataDir = serviceDataDir();
  const logPath = join(dataDir, "..", `${dataDir.split("/").pop()}-timing.log`);
  let service;
  try {
    service = await startService({ dataDir, port, args: ["--save-every", "1000", "--timing-log", logPath] });
  } catch (error) {
    rmSync(dataDir, { recursive: true, force: true });
    throw error;
  }
  const stop = async () => {
    await service.stop();
    rmSync(dataDir, { recursive: true, force: true });
    rmSync(logPath, { force: true });
  };
  try {
    const signin = await fetch(`http://127.0.0.1:${port}/api/auth/sign-in/email`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(demoUser),
    });
    const token = decodeURIComponent(/better-auth\.session_token=([^;]+)/.exec(signin.headers.get("set-cookie"))[1]);
    const patient = async (name) => {
      const answer = await fetch(
        `http://127.0.0.1:${port}/api/patients/list?search=${encodeURIComponent(name)}&limit=20`,
        { headers: { Authorization: `Bearer ${token}` } },
      );
      const found = (await answer.json()).data.find((p) => `${p.firstName} ${p.lastName}` === name);
      if (!found) throw new Error(`the demo data has no patient ${name}`);
      return found;
    };
    const appPatient = await patient(APP_PATIENT);
    if (!appPatient.externalId) throw new Error("the patient has no id to put in the slices");
    return { log: new TimingLog(logPath), token, appPatient, curlPatient: await patient(CURL_PATIENT), origin, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}

/**
 * curl posting `files` (as the names `names`, to curl's patient) in one process: one after another over one
 * kept connection, or with `parallel` > 1 as `--parallel --parallel-max <parallel>`. "Expect:" turns off the
 * 100-continue wait, which the app does not make either. Answers the ms from its start to the last file
 * stored at the service, and the connections it opened.
 */
async function curlRun(s, files, names, parallel) {
  // The config goes in on standard input: it holds the session token, which is kept out of files.
  const config = files.paths
    .map((path, i) =>
      [
        `url = "${s.origin}/api/files/upload"`,
        `header = "Authorization: Bearer ${s.token}"`,
        `header = "Expect:"`,
        `form = "file=@${path};filename=${names[i]};type=${files.type}"`,
        `form = "patientId=${s.curlPatient.id}"`,
        `output = "/dev/null"`,
        `write-out = "%{http_code} %{num_connects}\\n"`,
      ].join("\n"),
    )
    .join("\nnext\n");
  const args = ["-sS", ...(parallel > 1 ? ["--parallel", "--parallel-max", String(parallel)] : []), "-K", "-"];
  const mark = s.log.mark();
  const started = monoNow();
  const curl = spawn("curl", args, { stdio: ["pipe", "pipe", "pipe"] });
  let out = "";
  let err = "";
  curl.stdout.setEncoding("utf8").on("data", (text) => (out += text));
  curl.stderr.setEncoding("utf8").on("data", (text) => (err += text));
  curl.stdin.end(config);
  const code = await new Promise((resolve) => curl.once("exit", resolve));
  const answers = out
    .trim()
    .split("\n")
    .map((line) => line.split(" ").map(Number));
  const refused = answers.filter(([status]) => status < 200 || status > 299);
  if (code !== 0 || answers.length !== names.length || refused.length > 0) {
    throw new Error(
      `curl ended with ${code}, ${answers.length} answers, ${refused.length} refused: ${err.slice(0, 500)}`,
    );
  }
  const stored = await storedAll(s.log, mark, names);
  return { ms: stored.last - started, connections: answers.reduce((n, [, connects]) => n + connects, 0) };
}

// ---------------------------------------------------------------------------------------------------------
// The app

/** Notes, in the page, what the host handed over of a drop and the end the live region tells. */
const PROBE = `
  window.__link = { dropped: null, endLine: null };
  if (!window.__linkInstalled) {
    window.__linkInstalled = true;
    window.addEventListener("tarnwick-drop-end", (event) => (window.__link.dropped = event.detail.files?.length ?? 0));
    new MutationObserver((records) => {
      for (const record of records)
        for (const node of record.addedNodes) {
          const line = node.textContent ?? "";
          if (line.startsWith("All uploads finished")) window.__link.endLine ??= line;
        }
    }).observe(document.querySelector('[role="log"]'), { childList: true });
  }
  return true;`;

/**
 * The app with `preferences` in its preferences.json (written before it starts), signed in, with the
 * patient open.
 */
async function startPreferringApp(s, preferences) {
  const app = await startApp({ preferences });
  try {
    await signIn(app);
    await app.waitForElement(ZONE, { timeout: 60000 });
    await openPatient(app, APP_PATIENT);
    await sleep(1000);
    return app;
  } catch (error) {
    await app.quit().catch(() => {});
    throw error;
  }
}

/** Empties the queue of what earlier runs completed, so that each run starts from the same queue. */
async function clearCompleted(app) {
  const cleared = await app.execute(`
    const button = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Clear completed");
    button?.click();
    return !!button;`);
  if (cleared) {
    await app.waitFor(() => app.execute(`return document.querySelectorAll("li[data-status]").length === 0`), {
      timeout: 60000,
      message: "the queue to empty",
    });
  }
  await sleep(300);
}

/**
 * Drags `files` onto the open patient and follows the run to the end the page tells; answers the ms from
 * letting go until the service stored the last file, and each upload's moments at the service.
 */
async function appRun(s, app, files) {
  await clearCompleted(app);
  await app.execute(PROBE);
  const mark = s.log.mark();
  const [x, y] = await screenPointOf(app, ZONE);
  const released = monoOf(await dragFiles(files.dropped, x, y));
  const endLine = await app.waitFor(() => app.execute("return window.__link.endLine"), {
    timeout: RUN_TIMEOUT_MS,
    interval: 100,
    message: "the end of the run",
  });
  const dropped = await app.execute("return window.__link.dropped");
  const count = files.names.length;
  if (endLine !== `All uploads finished: ${count} uploaded, 0 failed`) throw new Error(`the run ended "${endLine}"`);
  if (dropped !== count) throw new Error(`the host handed over ${dropped} files, not ${count}`);
  const stored = await storedAll(s.log, mark, files.names);
  return { ms: stored.last - released, released, mark, uploads: stored.uploads };
}

// ---------------------------------------------------------------------------------------------------------
// Figures

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const seconds = (ms) => (ms === undefined ? "-" : `${(ms / 1000).toFixed(2)} s`);
const ratio = (a, b) => (a === undefined || b === undefined ? "-" : (a / b).toFixed(2));
const pad = (text, width) => String(text).padEnd(width);
const lpad = (text, width) => String(text).padStart(width);
const load = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 2).join("/");

const table = [];
// What makes a figure less than it says (a baseline that did not hold), printed with the tables.
const warnings = [];
const say = (line = "") => {
  console.log(line);
  table.push(line);
};

/** Keeps each round's figure under [key] and prints it at once. */
function noter(results, label) {
  return (key, ms, extra = "") => {
    (results[key] ??= []).push(ms);
    console.log(`  ${label}: ${key} ${seconds(ms)}${extra} [load ${load()}]`);
  };
}

/** The figures of one link, side by side, with the ratios the targets are about. */
function reportLink(link, results, limitRuns) {
  const floorOf = (work) => (WORKS[work].bytes * 8) / (link.upMbit * 1e3) + link.rttMs;
  const m = (work, key) => (results[work]?.[key] ? median(results[work][key]) : undefined);
  say();
  say(
    `== Link: ${link.rttMs} ms round trip, ${link.upMbit} Mbit/s up; medians of ${ROUNDS} round(s); from the drop ` +
      `(curl: its start) until the service stored the last file`,
  );
  for (const work of ["slices", "small"]) {
    if (!results[work]) continue;
    const floor = floorOf(work);
    const single = m(work, "curl 1");
    say(`${WORKS[work].title}: floor ${seconds(floor)}, curl on one connection ${seconds(single)}`);
    say(
      `  ${pad("N", 4)}${lpad("the app", 10)}${lpad("curl --parallel N", 19)}${lpad("app/curl∥N", 12)}${lpad("app/floor", 11)}${lpad("app/curl one", 14)}`,
    );
    for (const n of NS) {
      const app = m(work, `app ${n}`);
      const parallel = n === 1 ? undefined : m(work, `curl ${n}`);
      say(
        `  ${pad(`${n}${n === DEFAULT_N ? "*" : ""}`, 4)}${lpad(seconds(app), 10)}${lpad(n === 1 ? "(one: " + seconds(single) + ")" : seconds(parallel), 19)}` +
          `${lpad(ratio(app, parallel), 12)}${lpad(ratio(app, floor), 11)}${lpad(ratio(app, single), 14)}`,
      );
    }
  }
  if (results.big) {
    const floor = floorOf("big");
    say(
      `${WORKS.big.title} (N = ${DEFAULT_N}): the app ${seconds(m("big", `app ${DEFAULT_N}`))}, curl on one connection ` +
        `${seconds(m("big", "curl 1"))}, floor ${seconds(floor)}; app/floor ${ratio(m("big", `app ${DEFAULT_N}`), floor)}, ` +
        `curl/floor ${ratio(m("big", "curl 1"), floor)}`,
    );
  }
  if (limitRuns.length) {
    const rate = median(limitRuns.map((r) => r.rate));
    say(
      `${WORKS.big.title} with the limit at ${LIMIT_MBIT} Mbit/s: average upload rate ${rate.toFixed(2)} Mbit/s ` +
        `(first body byte to stored), ${(rate / LIMIT_MBIT).toFixed(3)} of the limit; from the drop ` +
        `${seconds(median(limitRuns.map((r) => r.ms)))}`,
    );
  }
  say("  (* the default N; ∥ curl --parallel --parallel-max N)");
  for (const warning of warnings.splice(0)) say(`  warning: ${warning}`);
  say(`Against the targets at the default N = ${DEFAULT_N}:`);
  const check = (what, value, most) =>
    value === undefined
      ? say(`  ${what}: not measured`)
      : say(`  ${what}: ${value.toFixed(3)} (target: at most ${most}) ${value <= most ? "met" : "MISSED"}`);
  const appAt = (work, n = DEFAULT_N) => m(work, `app ${n}`);
  const at = (work, value) => (results[work] ? value : undefined);
  check("slices, app ÷ floor", at("slices", appAt("slices") / floorOf("slices")), 1.25);
  if (DEFAULT_N > 1) {
    check(
      `slices, app ÷ curl --parallel ${DEFAULT_N}`,
      at("slices", appAt("slices") / m("slices", `curl ${DEFAULT_N}`)),
      1.1,
    );
    check(
      `small files, app ÷ curl --parallel ${DEFAULT_N}`,
      at("small", appAt("small") / m("small", `curl ${DEFAULT_N}`)),
      1.2,
    );
  }
  check("25 MiB, app ÷ floor", at("big", appAt("big") / floorOf("big")), 1.05);
  if (limitRuns.length) {
    const off = Math.abs(median(limitRuns.map((r) => r.rate)) / LIMIT_MBIT - 1);
    say(
      `  limit, average rate off the limit by ${(off * 100).toFixed(1)} % (target: within 5 %) ${off <= 0.05 ? "met" : "MISSED"}`,
    );
  }
  check("N = 1, slices, app ÷ curl on one connection", at("slices", appAt("slices", 1) / m("slices", "curl 1")), 1.05);
  check(
    "N = 1, small files, app ÷ curl on one connection",
    at("small", appAt("small", 1) / m("small", "curl 1")),
    1.05,
  );
}

// ---------------------------------------------------------------------------------------------------------
// The runs

/** Every figure at one link: an app per N, curl beside each of its runs, then the limit. */
async function benchLink(link) {
  const servicePortBehind = await freePort();
  const s = await startLoggedService(servicePortBehind, serviceOrigin);
  let line;
  const results = {};
  const limitRuns = [];
  try {
    // The app was built for servicePort: the link takes it, in front of the service.
    line = await startDelayLine({
      target: { host: "127.0.0.1", port: servicePortBehind },
      rttMs: link.rttMs,
      upMbit: link.upMbit,
      port: servicePort,
    });
    console.log(`link ${link.rttMs} ms / ${link.upMbit} Mbit/s on port ${line.port}, service on ${servicePortBehind}`);
    // curl's own copies, posted under a new name each time.
    const curlFiles = {};
    const works = ["slices", "small", "big"].filter((work) => PARTS.has(work));
    for (const work of works)
      curlFiles[work] = { ...WORKS[work].make(`curl-${work}`, s.appPatient), type: WORKS[work].type };
    let runs = 0;
    try {
      for (const n of NS) {
        const app = await startPreferringApp(s, { filesAtOnce: n });
        try {
          for (let round = 0; round < ROUNDS; round++) {
            for (const work of works) {
              if (work === "big" && n !== DEFAULT_N) continue; // one file: N does not enter
              const note = noter((results[work] ??= {}), `${link.rttMs}/${link.upMbit} ${work} round ${round + 1}`);
              const parallel = work === "big" ? 1 : n;
              const steps = [
                async () => {
                  const files = WORKS[work].make(`app${runs++}-${work}`, s.appPatient);
                  try {
                    const run = await appRun(s, app, files);
                    note(`app ${n}`, run.ms);
                  } finally {
                    removeRun(files);
                  }
                },
                async () => {
                  await sleep(250);
                  const names = curlFiles[work].names.map((name) => `c${runs++}-${name}`);
                  const run = await curlRun(s, curlFiles[work], names, parallel);
                  note(`curl ${parallel}`, run.ms, ` on ${run.connections} connection(s)`);
                  if (parallel === 1 && run.connections !== 1) {
                    warnings.push(`curl on one connection opened ${run.connections} (${work}, round ${round + 1})`);
                  }
                },
              ];
              for (const step of round % 2 === 0 ? steps : [...steps].reverse()) await step();
            }
          }
        } finally {
          await app.quit();
        }
      }
      if (PARTS.has("limit")) {
        const app = await startPreferringApp(s, { filesAtOnce: DEFAULT_N, uploadLimitMbit: LIMIT_MBIT });
        try {
          for (let round = 0; round < ROUNDS; round++) {
            const files = WORKS.big.make(`limit${runs++}`, s.appPatient);
            try {
              const run = await appRun(s, app, files);
              const upload = run.uploads.get(files.names[0]);
              const rate = (upload.length * 8) / ((upload.stored - upload.body) * 1e3);
              limitRuns.push({ ms: run.ms, rate });
              console.log(
                `  ${link.rttMs}/${link.upMbit} limit round ${round + 1}: ${rate.toFixed(2)} Mbit/s, from the drop ${seconds(run.ms)} [load ${load()}]`,
              );
            } finally {
              removeRun(files);
            }
          }
        } finally {
          await app.quit();
        }
      }
    } finally {
      for (const files of Object.values(curlFiles)) removeRun(files);
    }
  } finally {
    await line?.close();
    await s.stop();
  }
  reportLink(link, results, limitRuns);
}

/**
 * On loopback: a single 25 MiB file dropped on the open patient, from the service answering the patient's
 * listing (the check for files the patient already has: its page of 100) to the upload's first body byte.
 */
async function benchFirstByte() {
  const s = await startLoggedService(servicePort, serviceOrigin);
  const rounds = [];
  try {
    const app = await startPreferringApp(s, null);
    try {
      for (let round = 0; round < Math.max(ROUNDS, QUICK ? 1 : 5); round++) {
        const files = WORKS.big.make(`first${round}`, s.appPatient);
        try {
          const run = await appRun(s, app, files);
          const upload = run.uploads.get(files.names[0]);
          const listings = s.log
            .since(run.mark)
            .filter(
              ({ ms, what }) =>
                what.startsWith(`listing patient=${s.appPatient.id} `) && ms > run.released && ms < upload.head,
            );
          const check = listings.findLast(({ what }) => what.endsWith(" limit=100")) ?? listings.at(-1);
          if (!check) throw new Error("the service saw no listing of the patient between the drop and the upload");
          const figure = {
            listingToBody: upload.body - check.ms,
            listingToHead: upload.head - check.ms,
            dropToListing: check.ms - run.released,
            dropToBody: upload.body - run.released,
          };
          rounds.push(figure);
          console.log(
            `  first byte round ${round + 1}: listing answered +${figure.dropToListing.toFixed(1)} ms from the drop, ` +
              `upload head +${figure.listingToHead.toFixed(1)} ms and first body byte +${figure.listingToBody.toFixed(1)} ms ` +
              `after it [load ${load()}]`,
          );
        } finally {
          removeRun(files);
        }
      }
    } finally {
      await app.quit();
    }
  } finally {
    await s.stop();
  }
  const m = (key) => median(rounds.map((r) => r[key]));
  say();
  say(
    `== First byte on loopback (one 25 MiB file dropped on an open patient, the app's own default; median of ${rounds.length})`,
  );
  say(
    `  the listing answered ${m("dropToListing").toFixed(1)} ms after the drop; the upload's head ${m("listingToHead").toFixed(1)} ms ` +
      `and its first body byte ${m("listingToBody").toFixed(1)} ms after the listing; the drop to the first body byte ` +
      `${m("dropToBody").toFixed(1)} ms`,
  );
  const value = m("listingToBody");
  say(
    `  listing answered to first body byte: ${value.toFixed(1)} ms (target: at most 15 ms) ${value <= 15 ? "met" : "MISSED"}`,
  );
}

test(
  "uploads over a clinic's link, against curl and the link's floor",
  { skip: !["slices", "small", "big", "limit"].some((p) => PARTS.has(p)) },
  async () => {
    console.log(
      `default N ${DEFAULT_N}, N ${NS.join(", ")}, ${ROUNDS} round(s), links ${LINKS.map((l) => `${l.rttMs}/${l.upMbit}`).join(", ")}`,
    );
    for (const link of LINKS) await benchLink(link);
  },
);

test(
  "the first byte after the check for files the patient already has",
  { skip: !PARTS.has("first-byte") },
  async () => {
    await benchFirstByte();
  },
);

test("the table", async () => {
  if (process.env.BENCH_TABLE && table.length) writeFileSync(process.env.BENCH_TABLE, `${table.join("\n")}\n`);
  console.log(`\n${table.join("\n")}`);
});
