// Upload runs of files dragged in from disk onto an open patient, each against curl posting copies of the
// same files to the same demo service in one process over one kept connection (the floor for sending files
// one at a time), and what the app spends on them: its own time per file, the page's CPU, the bytes it
// writes to disk, how fast it still answers WebDriver, and the page's memory.
//   tests/e2e/run.sh <build-dir> bench/upload.bench.mjs
// BENCH_ONLY picks parts (big,dicom,1000,growth,10000,queued; all by default), BENCH_ROUNDS the rounds of
// the timed parts (1 by default). bench/README.md says what each part measures and its target.
import { spawn } from "node:child_process";
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import {
  demoUser,
  dragFiles,
  DROP_ZONE as ZONE,
  openPatient,
  scratchDir,
  screenPointOf,
  serviceClient,
  serviceOrigin,
  signIn,
  startApp,
  startService,
  x11,
} from "../tests/e2e/harness.mjs";
import { dicomSlice } from "../tests/e2e/dicom.mjs";

const KiB = 1024;
const MiB = 1024 * KiB;
const PATIENT = "Pieter van der Berg";
const PARTS = new Set((process.env.BENCH_ONLY ?? "big,dicom,1000,growth,10000,queued").split(",").map((p) => p.trim()));
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 1);
// How long one run may take before the bench gives up on it.
const RUN_TIMEOUT_MS = Number(process.env.BENCH_RUN_TIMEOUT_MS ?? 30 * 60 * 1000);
// The gap between the WebDriver calls that watch for a run's end; they go on for the whole run.
const POLL_MS = 50;

// ---------------------------------------------------------------------------------------------------------
// The app's processes, read from /proc

const TICK_MS = 1000 / Number(await x11("getconf", ["CLK_TCK"]));

function readProc(pid, file) {
  try {
    return readFileSync(`/proc/${pid}/${file}`, "utf8");
  } catch {
    return null; // the process has ended
  }
}

/** utime + stime of the process, in ms. */
function cpuMs(pid) {
  const stat = readProc(pid, "stat");
  if (stat === null) return 0;
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) * TICK_MS;
}

/** Bytes the process caused to be written to storage (write_bytes of /proc/<pid>/io). */
function writtenBytes(pid) {
  const io = readProc(pid, "io");
  return io === null ? 0 : Number(/^write_bytes:\s+(\d+)/m.exec(io)[1]);
}

function pss(pid) {
  const rollup = readProc(pid, "smaps_rollup");
  return rollup === null ? 0 : Number(/^Pss:\s+(\d+) kB/m.exec(rollup)[1]) * KiB;
}

/** CPU ms of a process's threads, summed by thread name (the JavaScript main thread, the painters...). */
function threadCpu(pid) {
  const byName = {};
  let tasks;
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return byName;
  }
  for (const tid of tasks) {
    const stat = readProc(`${pid}/task/${tid}`, "stat");
    if (stat === null) continue;
    const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    byName[name] = (byName[name] ?? 0) + (Number(fields[11]) + Number(fields[12])) * TICK_MS;
  }
  return byName;
}

/** The threads that used the most CPU between two readings of threadCpu, as "name ms". */
function busiestThreads(before, after, top = 4) {
  return Object.entries(after)
    .map(([name, ms]) => [name, ms - (before[name] ?? 0)])
    .filter(([, ms]) => ms > 0)
    .sort(([, a], [, b]) => b - a)
    .slice(0, top)
    .map(([name, ms]) => `${name} ${ms.toFixed(0)}`)
    .join(", ");
}

/** The app's process and its descendants (WebKit's web and network processes), by role. */
function processTree(appPid) {
  const children = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = readProc(entry, "stat");
    if (stat === null) continue;
    const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(entry));
  }
  const all = [];
  const visit = (pid) => {
    all.push(pid);
    for (const child of children.get(pid) ?? []) visit(child);
  };
  visit(appPid);
  const named = (word) => all.filter((pid) => (readProc(pid, "cmdline") ?? "").includes(word));
  return { host: appPid, web: named("WebKitWebProcess"), network: named("WebKitNetworkProcess"), all };
}

const sum = (values) => values.reduce((total, value) => total + value, 0);

/**
 * Samples the CPU time and the bytes written of the app's processes every few ms, and the web process's
 * PSS every second, so that they can be read at the moments the page records (letting go, the first
 * upload handed over, the last outcome, the end).
 */
function startSampler(tree, intervalMs = 25) {
  const samples = [];
  const take = () =>
    samples.push({
      at: performance.timeOrigin + performance.now(),
      host: cpuMs(tree.host),
      web: sum(tree.web.map(cpuMs)),
      network: sum(tree.network.map(cpuMs)),
      written: Object.fromEntries(tree.all.map((pid) => [pid, writtenBytes(pid)])),
    });
  let peakPss = 0;
  const measurePss = () => (peakPss = Math.max(peakPss, sum(tree.web.map(pss))));
  take();
  measurePss();
  const timer = setInterval(take, intervalMs);
  const pssTimer = setInterval(measurePss, 1000);
  return {
    /** The last sample taken at or before `at` (epoch ms); the first one after it when none was. */
    at(at) {
      let found = samples[0];
      for (const sample of samples) {
        if (sample.at > at) break;
        found = sample;
      }
      return found;
    },
    /** The first sample taken at or after `at`. */
    after(at) {
      return samples.find((sample) => sample.at >= at) ?? samples[samples.length - 1];
    },
    stop() {
      clearInterval(timer);
      clearInterval(pssTimer);
      take();
      measurePss();
      return { peakPss };
    },
  };
}

const writtenBetween = (from, to) =>
  sum(Object.keys(to.written).map((pid) => to.written[pid] - (from.written[pid] ?? 0)));

function load() {
  const [one, five] = readFileSync("/proc/loadavg", "utf8").split(" ");
  return `load ${one}/${five}`;
}

// ---------------------------------------------------------------------------------------------------------
// Files

/**
 * The app's files in a folder of their own and curl's copies of them (other names, so that neither side's
 * files look like the other's to the app's duplicate check). `bytesOf(i)` gives the i-th file's bytes.
 */
function makeFiles({ prefix, count, extension, bytesOf, copies = true }) {
  const appDir = join(scratchDir(`${prefix}-app`), prefix);
  const curlDir = scratchDir(`${prefix}-curl`);
  mkdirSync(appDir);
  const digits = String(count - 1).length;
  const app = [];
  const curl = [];
  for (let i = 0; i < count; i++) {
    const name = `${prefix}-${String(i).padStart(digits, "0")}.${extension}`;
    const bytes = bytesOf(i);
    app.push(join(appDir, name));
    curl.push(join(curlDir, `curl-${name}`));
    writeFileSync(app[i], bytes);
    if (copies) writeFileSync(curl[i], bytes);
  }
  return { dir: appDir, app, curl, names: app.map((path) => path.slice(appDir.length + 1)) };
}

const MEDIA_TYPES = { dcm: "application/dicom", pdf: "application/pdf" };

// ---------------------------------------------------------------------------------------------------------
// The baseline: curl in one process over one kept connection

async function curlPoster(patientId) {
  const signin = await fetch(`${serviceOrigin}/api/auth/sign-in/email`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(demoUser),
  });
  const token = decodeURIComponent(/better-auth\.session_token=([^;]+)/.exec(signin.headers.get("set-cookie"))[1]);
  /** Posts the files one after another; answers the ms from start to exit and the connections it opened. */
  return async (paths) => {
    // The config goes in on standard input: it holds the session token, which is kept out of files.
    // "Expect:" turns off curl's 100-continue wait, which the app does not make either.
    const config = paths
      .map((path) =>
        [
          `url = "${serviceOrigin}/api/files/upload"`,
          `header = "Authorization: Bearer ${token}"`,
          `header = "Expect:"`,
          `form = "file=@${path};type=${MEDIA_TYPES[path.split(".").pop()]}"`,
          `form = "patientId=${patientId}"`,
          `output = "/dev/null"`,
          `write-out = "%{http_code} %{num_connects}\\n"`,
        ].join("\n"),
      )
      .join("\nnext\n");
    const started = performance.now();
    const curl = spawn("curl", ["-sS", "-K", "-"], { stdio: ["pipe", "pipe", "pipe"] });
    let out = "";
    let err = "";
    curl.stdout.setEncoding("utf8").on("data", (text) => (out += text));
    curl.stderr.setEncoding("utf8").on("data", (text) => (err += text));
    curl.stdin.end(config);
    const code = await new Promise((resolve) => curl.once("exit", resolve));
    const ms = performance.now() - started;
    const answers = out
      .trim()
      .split("\n")
      .map((line) => line.split(" ").map(Number));
    const refused = answers.filter(([status]) => status < 200 || status > 299);
    if (code !== 0 || answers.length !== paths.length || refused.length > 0) {
      throw new Error(
        `curl ended with ${code}, ${answers.length} answers, ${refused.length} refused: ${err.slice(0, 500)}`,
      );
    }
    return { ms, connections: sum(answers.map(([, connects]) => connects)) };
  };
}

// ---------------------------------------------------------------------------------------------------------
// The app

/**
 * Watches a run from inside the page, from the drop to the end the live region tells: when the host took
 * the drop and handed it over, each bridge command called (the page's fetch to the bridge) with its count,
 * the host's upload events, and the line "All uploads finished". Times are epoch ms.
 */
const PROBE = `
  const bench = (window.__bench = {
    marks: {},
    calls: {},
    events: { start: 0, progress: 0, done: 0, failed: 0 },
    batches: 0,
    handling: 0,
    stalls: { longest: 0, over100: 0, worst: [] },
    handovers: [],
    handedOver: 0,
    ended: 0,
    lines: [],
  });
  // A timer every 50 ms, to see how long the main thread is kept from it.
  const tick = (due) => {
    const late = performance.now() - due;
    bench.stalls.longest = Math.max(bench.stalls.longest, late);
    if (late > 100) bench.stalls.over100++;
    if (late > 50) {
      bench.stalls.worst.push([performance.timeOrigin + due, late]);
      bench.stalls.worst.sort((a, b) => b[1] - a[1]).splice(5);
    }
    if (bench.end === undefined && window.__bench === bench) setTimeout(tick, 50, performance.now() + 50);
  };
  setTimeout(tick, 50, performance.now() + 50);
  if (!window.__benchInstalled) {
    window.__benchInstalled = true;
    const now = () => performance.timeOrigin + performance.now();
    const mark = (name) => (window.__bench.marks[name] ??= now());
    window.addEventListener("tarnwick-drop-start", () => mark("drop-start"));
    window.addEventListener("tarnwick-drop-end", (event) => {
      mark("drop-end");
      window.__bench.dropped = event.detail.files?.length ?? 0;
    });
    window.addEventListener("drop", () => mark("drop delivered"), true);
    // At the target, capturing listeners run first and this one (added after the page's own) last: the
    // time between is what the page's listeners take for a batch, before anything they scheduled.
    window.addEventListener("tarnwick-upload", () => (window.__benchBatchStart = performance.now()), true);
    window.addEventListener("tarnwick-upload", (event) => {
      const b = window.__bench;
      b.handling += performance.now() - window.__benchBatchStart;
      b.batches++;
      for (const e of event.detail.events) {
        b.events[e.kind]++;
        if (e.kind === "start") mark("first upload started");
        if (e.kind === "done" || e.kind === "failed") {
          b.marks["last upload ended"] = now();
          b.ended++;
        }
      }
    });
    const base = window.__TARNWICK__.commandBase;
    const pageFetch = window.fetch;
    window.fetch = function (input, init) {
      let call;
      if (typeof input === "string" && input.startsWith(base)) {
        const name = decodeURIComponent(input.slice(base.length));
        call = window.__bench.calls[name] ??= { count: 0, first: now(), last: 0 };
        call.count++;
        call.last = now();
        // Each handover of uploads to the host: how many, and how many handed over before had not ended
        // yet as the page saw it (none: the host may have been waiting for these).
        if (name === "plugin:http|upload_send" && init?.body instanceof Uint8Array) {
          const length = new DataView(init.body.buffer, init.body.byteOffset).getUint32(0);
          const jobs = JSON.parse(new TextDecoder().decode(init.body.subarray(4, 4 + length))).jobs.length;
          const b = window.__bench;
          b.handovers.push({ at: now(), jobs, waiting: b.handedOver - b.ended, lastEnded: b.marks["last upload ended"] });
          b.handedOver += jobs;
        }
      }
      const answer = pageFetch.call(this, input, init);
      if (call?.count === 1) answer.then(() => (call.answered = now()), () => {});
      return answer;
    };
    new MutationObserver((records) => {
      for (const record of records)
        for (const node of record.addedNodes) {
          const line = node.textContent ?? "";
          window.__bench.lines.push(line);
          if (line.startsWith("Uploading ")) mark("run announced");
          if (line.startsWith("All uploads finished") && window.__bench.end === undefined) {
            window.__bench.end = now();
            window.__bench.endLine = line;
          }
        }
    }).observe(document.querySelector('[role="log"]'), { childList: true });
  }
  return true;`;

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
  await sleep(1000);
}

/** WebDriver calls one after another, each timed, until the page has seen the run end. */
async function watchForEnd(app, gapMs) {
  const latencies = [];
  const deadline = Date.now() + RUN_TIMEOUT_MS;
  for (;;) {
    const started = performance.now();
    const end = await app.execute("return window.__bench.end ?? null");
    latencies.push(performance.now() - started);
    if (end !== null) return { latencies };
    if (Date.now() > deadline) throw new Error(`the run did not end within ${RUN_TIMEOUT_MS / 1000} s`);
    await sleep(gapMs);
  }
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

/**
 * Drags `dropped` (files or a folder) onto the open patient's strip and follows the run to its end; answers
 * the ms from letting go to the end, with what the page, the processes and the WebDriver calls showed.
 */
async function appRun(s, dropped, files) {
  await clearCompleted(s.app);
  await s.app.execute(PROBE);
  const tree = processTree(s.appPid);
  const threadsBefore = { host: threadCpu(tree.host), web: threadCpu(tree.web[0]) };
  const sampler = startSampler(tree);
  const pssBefore = sum(tree.web.map(pss));
  const [x, y] = await screenPointOf(s.app, ZONE);
  const watching = watchForEnd(s.app, POLL_MS);
  const released = performance.timeOrigin + (await dragFiles(dropped, x, y));
  const { latencies } = await watching;
  const pssEnd = sum(tree.web.map(pss));
  const { peakPss } = sampler.stop();
  const stateDir = join(s.app.dataHome, "state", "co.tarnwick.uploader");
  const stateFiles = existsSync(stateDir)
    ? readdirSync(stateDir).map((name) => `${name} ${statSync(join(stateDir, name)).size}`)
    : [];
  const threads = {
    host: busiestThreads(threadsBefore.host, threadCpu(tree.host)),
    web: busiestThreads(threadsBefore.web, threadCpu(tree.web[0])),
  };
  const probe = await s.app.execute("return window.__bench");
  const failures = [];
  if (probe.endLine !== `All uploads finished: ${files} uploaded, 0 failed`)
    failures.push(`the run ended "${probe.endLine}"`);
  if (probe.dropped !== files) failures.push(`the host handed over ${probe.dropped} files, not ${files}`);
  if (files > 20 && !probe.lines.includes(`Uploading ${files} files`)) failures.push(`no "Uploading ${files} files"`);
  if (failures.length) throw new Error(failures.join("; "));

  const marks = { "let go": released, ...probe.marks, "end told": probe.end };
  const sendsFrom = probe.calls["plugin:http|upload_send"]?.first ?? marks["first upload started"];
  const atRelease = sampler.at(released);
  const atEnd = sampler.after(probe.end);
  const webCpu = (from, to) => to.web - from.web;
  const cpu = {
    host: atEnd.host - atRelease.host,
    web: webCpu(atRelease, atEnd),
    network: atEnd.network - atRelease.network,
    webBeforeSends: webCpu(atRelease, sampler.at(sendsFrom)),
    webSending: webCpu(sampler.at(sendsFrom), sampler.after(marks["last upload ended"])),
    webAfter: webCpu(sampler.after(marks["last upload ended"]), atEnd),
  };
  const writtenBy = (pids) => sum(pids.map((pid) => (atEnd.written[pid] ?? 0) - (atRelease.written[pid] ?? 0)));
  const written = {
    all: writtenBetween(atRelease, atEnd),
    host: writtenBy([tree.host]),
    web: writtenBy(tree.web),
    network: writtenBy(tree.network),
  };
  return {
    ms: probe.end - released,
    marks,
    calls: probe.calls,
    events: probe.events,
    batches: probe.batches,
    handling: probe.handling,
    stalls: probe.stalls,
    handovers: probe.handovers,
    cpu,
    threads,
    written,
    stateFiles,
    pss: { before: pssBefore, end: pssEnd, peak: peakPss },
    latencies,
    load: load(),
  };
}

/**
 * The page's handovers of uploads to the host (upload_send): how many at a time, and how often the page
 * handed more over only after every upload it had handed over had ended, the host idle from that last
 * outcome (as the page saw it) until the handover.
 */
function describeHandovers(handovers, from) {
  if (handovers.length === 0) return "no uploads handed over";
  const sizes = handovers.map((h) => h.jobs).sort((a, b) => a - b);
  const dry = handovers.slice(1).filter((h) => h.waiting === 0);
  const idle = sum(dry.map((h) => h.at - (h.lastEnded ?? h.at)));
  return (
    `upload_send: ${handovers.length} handovers of ${sizes[0]} to ${sizes.at(-1)} uploads (median ${median(sizes)}); ` +
    `${dry.length} came after all the earlier ones had ended, the host waiting about ${idle.toFixed(0)} ms in all for them` +
    (dry.length
      ? ` (at ${dry
          .slice(0, 8)
          .map((h) => `+${(h.at - from).toFixed(0)}`)
          .join(", ")}${dry.length > 8 ? ", ..." : ""})`
      : "")
  );
}

/** How the run went, phase by phase, for finding where the time goes. */
function describeRun(run, files) {
  const from = run.marks["let go"];
  const phases = Object.entries(run.marks)
    .filter(([, at]) => at !== undefined)
    .sort(([, a], [, b]) => a - b)
    .map(([name, at]) => `${name} +${(at - from).toFixed(0)}`)
    .join(", ");
  const calls = Object.entries(run.calls)
    .sort(([, a], [, b]) => b.count - a.count)
    .map(
      ([name, c]) =>
        `${name} x${c.count} (+${(c.first - from).toFixed(0)}..+${(c.last - from).toFixed(0)}` +
        `${c.answered === undefined ? "" : `, the first answered +${(c.answered - from).toFixed(0)}`})`,
    )
    .join(", ");
  const ms = (value) => value.toFixed(0);
  return [
    `    phases, ms from letting go: ${phases}`,
    `    bridge calls: ${calls || "none"}; ${sum(Object.values(run.calls).map((c) => c.count))} in all, ` +
      `${(sum(Object.values(run.calls).map((c) => c.count)) / files).toFixed(2)} per file`,
    `    upload events: ${Object.entries(run.events)
      .map(([kind, n]) => `${kind} ${n}`)
      .join(", ")} in ${run.batches} batches; the page's listeners took ${ms(run.handling)} ms of them`,
    `    the page's main thread: a 50 ms timer was late by up to ${ms(run.stalls.longest)} ms, ${run.stalls.over100} times ` +
      `by over 100 ms; the worst: ${run.stalls.worst.map(([at, late]) => `${ms(late)} ms at +${ms(at - from)}`).join(", ") || "none"}`,
    `    ${describeHandovers(run.handovers, from)}`,
    `    CPU ms: host ${ms(run.cpu.host)}, web ${ms(run.cpu.web)} (before the first upload_send ${ms(run.cpu.webBeforeSends)}, ` +
      `while sending ${ms(run.cpu.webSending)}, after the last outcome ${ms(run.cpu.webAfter)}), network ${ms(run.cpu.network)}`,
    `    busiest threads, CPU ms from the drag on: host: ${run.threads.host}; web: ${run.threads.web}`,
    `    bytes written: ${run.written.all} (host ${run.written.host}, web ${run.written.web}, network ${run.written.network}); the state folder at the end: ${run.stateFiles.join(", ")}`,
    `    WebDriver calls during the run: ${run.latencies.length}, slowest ${ms(Math.max(...run.latencies))} ms, ` +
      `99th percentile ${ms(percentile(run.latencies, 99))} ms, median ${ms(percentile(run.latencies, 50))} ms`,
  ].join("\n");
}

// ---------------------------------------------------------------------------------------------------------
// A part: the demo service, the app signed in with the patient open, curl

/**
 * The demo service keeps its data in memory-backed storage when the machine has it: it makes every upload
 * durable with two fsyncs, whose time on a disk other people's builds share swamps what is measured here,
 * for curl and the app alike.
 */
function serviceDataDir() {
  if (!existsSync("/dev/shm")) return scratchDir("service");
  return mkdtempSync("/dev/shm/tarnwick-bench-service-");
}

async function startPart(serviceArgs = []) {
  const dataDir = serviceDataDir();
  // Records written once a second, not after every upload: rewriting them whole on every upload would
  // grow with the files stored and make the service, not the client, what is measured.
  const started = await startService({ dataDir, args: ["--save-every", "1000", ...serviceArgs] }).catch((error) => {
    rmSync(dataDir, { recursive: true, force: true });
    throw error;
  });
  const service = {
    async stop() {
      await started.stop();
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
  let app;
  try {
    app = await startApp();
    await signIn(app);
    await app.waitForElement(ZONE);
    await openPatient(app, PATIENT);
    const api = await serviceClient();
    const patient = await api.patient(PATIENT);
    const appPid = Number(await x11("pgrep", ["-P", String(app.driver.pid), "-f", "tarnwick-uploader"]));
    await sleep(2000);
    return {
      service,
      app,
      api,
      patient,
      appPid,
      curl: await curlPoster(patient.id),
      problems: [],
      // Ends the part, failing it for any problem noted on the way (once its figures have been printed).
      async stop() {
        await app.quit();
        await service.stop();
        if (this.problems.length) throw new Error(this.problems.join("; "));
      },
    };
  } catch (error) {
    await app?.quit().catch(() => {});
    await service.stop();
    throw error;
  }
}

/** Fails unless the service holds each of `names` exactly once for the patient. */
async function assertStoredOnce(s, names) {
  const copies = new Map(names.map((name) => [name, 0]));
  for (const file of await s.api.files(s.patient.id)) {
    if (copies.has(file.name)) copies.set(file.name, copies.get(file.name) + 1);
  }
  const missing = [...copies].filter(([, n]) => n === 0).map(([name]) => name);
  const twice = [...copies].filter(([, n]) => n > 1).map(([name]) => name);
  if (missing.length || twice.length) {
    throw new Error(
      `${missing.length} files not stored (${missing.slice(0, 5).join(", ")}), ` +
        `${twice.length} stored more than once (${twice.slice(0, 5).join(", ")})`,
    );
  }
  return names.length;
}

/**
 * One round of a timed part: the app's run and curl's, taking turns at going first from round to round so
 * that neither always meets a service that has just been busy (or has just grown by the other's files).
 * Prints the round as soon as it has ended.
 */
async function timedRound(s, what, round, files, dropped) {
  let run;
  let curl;
  const steps = [
    async () => (run = await appRun(s, dropped(files), files.app.length)),
    async () => {
      await sleep(1000);
      curl = await s.curl(files.curl);
      curl.load = load();
    },
  ];
  for (const step of round % 2 === 0 ? steps : [...steps].reverse()) await step();
  const count = files.app.length;
  console.log(
    `${what}, round ${round + 1}: the app ${run.ms.toFixed(0)} ms [${run.load}], curl ${curl.ms.toFixed(0)} ms on ` +
      `${curl.connections} connection(s) [${curl.load}], ratio ${(run.ms / curl.ms).toFixed(2)}, the app's own time ` +
      `${((run.ms - curl.ms) / count).toFixed(2)} ms per file`,
  );
  console.log(describeRun(run, count));
  if (curl.connections !== 1) {
    s.problems.push(`curl opened ${curl.connections} connections: the service did not keep the first`);
  }
  return { run, curl };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

/** The summary of a timed part's rounds against its targets. */
function reportTimed(what, count, rounds, { ratioTarget, ownTarget }) {
  const app = median(rounds.map((r) => r.run.ms));
  const curl = median(rounds.map((r) => r.curl.ms));
  const own = (app - curl) / count;
  console.log(
    `  => ${what}: the app ${app.toFixed(0)} ms, curl ${curl.toFixed(0)} ms, ratio ${(app / curl).toFixed(2)}` +
      `${ratioTarget ? ` (target: at most ${ratioTarget})` : ""}, the app's own time ${own.toFixed(2)} ms per file` +
      `${ownTarget ? ` (target: at most ${ownTarget})` : ""}${rounds.length > 1 ? ` (medians of ${rounds.length} rounds)` : ""} ` +
      `[${rounds.at(-1).run.load}]`,
  );
}

const skip = (part) => !PARTS.has(part);

test("a 25 MiB file dragged onto an open patient, against curl", { skip: skip("big") }, async () => {
  const s = await startPart();
  try {
    const rounds = [];
    for (let round = 0; round < ROUNDS; round++) {
      const files = makeFiles({
        prefix: `scan${round}`,
        count: 1,
        extension: "pdf",
        bytesOf: () => Buffer.alloc(25 * MiB, round + 1),
      });
      rounds.push(await timedRound(s, "25 MiB file", round, files, (f) => f.app));
      await assertStoredOnce(s, files.names);
    }
    reportTimed("25 MiB file", 1, rounds, { ratioTarget: 1.2 });
  } finally {
    await s.stop();
  }
});

test(
  "a folder of 200 DICOM slices of 256 KiB dragged onto an open patient, against curl",
  { skip: skip("dicom") },
  async () => {
    const s = await startPart();
    try {
      // As a scanner writes it: family name, "^", given name.
      const patientName = `${s.patient.lastName}^${s.patient.firstName}`;
      if (!s.patient.externalId) throw new Error("the patient has no id to put in the slices");
      const rounds = [];
      for (let round = 0; round < ROUNDS; round++) {
        const files = makeFiles({
          prefix: `cbct${round}`,
          count: 200,
          extension: "dcm",
          bytesOf: (slice) => dicomSlice({ patientName, patientId: s.patient.externalId, slice, size: 256 * KiB }),
        });
        rounds.push(await timedRound(s, "200 DICOM slices", round, files, (f) => [f.dir]));
        await assertStoredOnce(s, files.names);
      }
      reportTimed(`200 DICOM slices of 256 KiB (${patientName}, ${s.patient.externalId})`, 200, rounds, {
        ratioTarget: 1.8,
        ownTarget: 4,
      });
    } finally {
      await s.stop();
    }
  },
);

const smallFiles = (prefix, count, size) =>
  makeFiles({ prefix, count, extension: "pdf", bytesOf: (i) => Buffer.alloc(size, i % 251) });

test(
  "a folder of 1,000 files of 2 KiB dragged onto an open patient, against curl",
  { skip: skip("1000") },
  async () => {
    const s = await startPart();
    try {
      const rounds = [];
      for (let round = 0; round < ROUNDS; round++) {
        const files = smallFiles(`doc${round}`, 1000, 2 * KiB);
        rounds.push(await timedRound(s, "1,000 files of 2 KiB", round, files, (f) => [f.dir]));
        await assertStoredOnce(s, files.names);
      }
      reportTimed("1,000 files of 2 KiB", 1000, rounds, { ratioTarget: 2.5, ownTarget: 3 });
      const written = median(rounds.map((r) => r.run.written.all));
      console.log(
        `  => bytes written by the app and its WebKit processes: ${written} in all, ${(written / 1000 / KiB).toFixed(2)} KiB per file ` +
          `(target: at most 2 KiB)${rounds.length > 1 ? " (median)" : ""} [${rounds.at(-1).run.load}]`,
      );
    } finally {
      await s.stop();
    }
  },
);

test("the cost per file at 1,000 files against 100", { skip: skip("growth") }, async () => {
  const s = await startPart();
  try {
    const sizes = [100, 1000];
    const rounds = { 100: [], 1000: [] };
    for (let round = 0; round < ROUNDS; round++) {
      // The smaller run goes first in even rounds, the larger in odd ones.
      for (const count of round % 2 === 0 ? sizes : [...sizes].reverse()) {
        const files = smallFiles(`grow${count}r${round}`, count, 2 * KiB);
        rounds[count].push(await timedRound(s, `${count} files of 2 KiB`, round, files, (f) => [f.dir]));
        await assertStoredOnce(s, files.names);
      }
    }
    const perFile = {};
    for (const count of sizes) {
      reportTimed(`${count} files of 2 KiB`, count, rounds[count], {});
      const app = median(rounds[count].map((r) => r.run.ms));
      const curl = median(rounds[count].map((r) => r.curl.ms));
      perFile[count] = { own: (app - curl) / count, webCpu: median(rounds[count].map((r) => r.run.cpu.web)) / count };
    }
    const grew = (key) => (perFile[1000][key] / perFile[100][key]).toFixed(2);
    console.log(
      `  => growth from 100 to 1,000 files: the app's own time per file ${perFile[100].own.toFixed(2)} -> ${perFile[1000].own.toFixed(2)} ms ` +
        `(x${grew("own")}), the web process's CPU per file ${perFile[100].webCpu.toFixed(2)} -> ${perFile[1000].webCpu.toFixed(2)} ms ` +
        `(x${grew("webCpu")}) (target: at most x1.2 each) [${load()}]`,
    );
  } finally {
    await s.stop();
  }
});

test(
  "a folder of 10,000 files of 1 KiB: stored once, WebDriver answering, memory",
  { skip: skip("10000") },
  async () => {
    const s = await startPart();
    try {
      const files = smallFiles("many", 10000, KiB);
      const { run, curl } = await timedRound(s, "10,000 files of 1 KiB", 0, files, (f) => [f.dir]);
      const stored = await assertStoredOnce(s, files.names);
      reportTimed("10,000 files of 1 KiB", 10000, [{ run, curl }], {});
      console.log(`  => stored on the service exactly once: ${stored} of 10000 files`);
      console.log(
        `  => WebDriver calls during the run: ${run.latencies.length}, slowest ${Math.max(...run.latencies).toFixed(0)} ms, 99th percentile ` +
          `${percentile(run.latencies, 99).toFixed(0)} ms, over 200 ms: ${run.latencies.filter((ms) => ms > 200).length} ` +
          `(target: every one within 200 ms) [${run.load}]`,
      );
      console.log(
        `  => web process PSS: ${(run.pss.before / MiB).toFixed(1)} MiB before the drop, ${(run.pss.end / MiB).toFixed(1)} MiB at the end ` +
          `(peak ${(run.pss.peak / MiB).toFixed(1)} MiB): growth ${((run.pss.end - run.pss.before) / MiB).toFixed(1)} MiB ` +
          `(target: at most 100 MiB) [${run.load}]`,
      );
    } finally {
      await s.stop();
    }
  },
);

test(
  "the web process does not grow by the files' size while ten 25 MiB files wait in the queue",
  { skip: skip("queued") },
  async () => {
    // Each upload is held for a minute: the files wait in the queue while the memory is measured.
    const s = await startPart(["--upload-delay", "60000"]);
    try {
      const files = makeFiles({
        prefix: "queued",
        count: 10,
        extension: "pdf",
        bytesOf: (i) => Buffer.alloc(25 * MiB, i + 1),
        copies: false,
      });
      await s.app.execute(PROBE);
      const web = processTree(s.appPid).web;
      const before = sum(web.map(pss));
      const [x, y] = await screenPointOf(s.app, ZONE);
      await dragFiles(files.app, x, y);
      await s.app.waitFor(
        () =>
          s.app.execute(
            `return window.__bench.calls["plugin:http|upload_send"]?.count > 0 && window.__bench.events.start > 0`,
          ),
        {
          timeout: 60000,
          message: "the first upload to start",
        },
      );
      await sleep(3000);
      const after = sum(web.map(pss));
      const growth = after - before;
      console.log(
        `web process PSS: ${(before / MiB).toFixed(1)} MiB before, ${(after / MiB).toFixed(1)} MiB with ten 25 MiB files queued: ` +
          `growth ${(growth / MiB).toFixed(1)} MiB, ${(growth / (250 * MiB)).toFixed(3)} of the files' size (target: far below 1) [${load()}]`,
      );
    } finally {
      await s.stop();
    }
  },
);
