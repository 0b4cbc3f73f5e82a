// The whole app's CPU while idle, watching a tree of 20,000 files (100 folders of 200) on the local disk:
// the host, the web process and the network process together, over a minute, after the folder was added
// (only files added from now on) and the app started again, so the minute follows a full walk at sign-in.
// Target: at most 0.6 s of CPU a minute. The walk's own time and memory, and the cost of a polled look at
// the same tree, come from build-test/bench/watch_walk_bench (the module without the window).
//   BENCH_IDLE_S: the seconds measured (60).
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { DROP_ZONE, launchApp, scratchDir, signIn, startApp, startService, x11 } from "../tests/e2e/harness.mjs";

const IDLE_S = Number(process.env.BENCH_IDLE_S ?? 60);
const TICK_MS = 1000 / Number(await x11("getconf", ["CLK_TCK"]));

function cpuMs(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return (Number(fields[11]) + Number(fields[12])) * TICK_MS;
  } catch {
    return 0;
  }
}

/** The app's process and its descendants, by role. */
function processTree(appPid) {
  const children = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  const all = [];
  const visit = (pid) => {
    all.push(pid);
    for (const child of children.get(pid) ?? []) visit(child);
  };
  visit(appPid);
  const named = (word) =>
    all.filter((pid) => {
      try {
        return readFileSync(`/proc/${pid}/cmdline`, "utf8").includes(word);
      } catch {
        return false;
      }
    });
  return { host: [appPid], web: named("WebKitWebProcess"), network: named("WebKitNetworkProcess") };
}

let service;
let app;
after(async () => {
  await app?.quit();
  await service?.stop();
});

test("idle CPU of the app watching 20,000 files", { timeout: 15 * 60 * 1000 }, async () => {
  const tree = join(scratchDir("watched"), "Scanner export");
  for (let f = 0; f < 100; f++) {
    const folder = join(tree, `series ${f}`);
    mkdirSync(folder, { recursive: true });
    for (let i = 0; i < 200; i++) writeFileSync(join(folder, `IM${String(i).padStart(5, "0")}.dcm`), "x".repeat(1024));
  }
  const dataHome = scratchDir("app-data");
  service = await startService();
  app = await startApp({ dataHome });
  await signIn(app);
  await app.waitForElement(DROP_ZONE);
  const { closed } = launchApp({ dataHome, args: ["--watch-folder", tree] });
  const added = await closed;
  if (added.code !== 0) throw new Error(added.stderr);
  console.log(added.stdout.trim());
  await app.quit();

  // Started again: the sign-in walks the whole tree, every file of it in the ledger.
  app = await startApp({ dataHome });
  await app.waitForElement(DROP_ZONE, { timeout: 30000 });
  await app.waitForElement("[data-watch-status=watching]", { timeout: 60000 });
  const appPid = Number(await x11("pgrep", ["-P", String(app.driver.pid), "-f", "tarnwick-uploader"]));
  // The page's start-up and the walk settle first.
  await sleep(15000);
  const processes = processTree(appPid);
  const read = () =>
    Object.fromEntries(
      Object.entries(processes).map(([role, pids]) => [role, pids.reduce((sum, pid) => sum + cpuMs(pid), 0)]),
    );
  const before = read();
  await sleep(IDLE_S * 1000);
  const afterIdle = read();
  const perMinute = Object.fromEntries(
    Object.keys(before).map((role) => [role, ((afterIdle[role] - before[role]) / 1000) * (60 / IDLE_S)]),
  );
  const total = Object.values(perMinute).reduce((a, b) => a + b, 0);
  console.log(
    `idle CPU per minute, watching 20,000 files: host ${perMinute.host.toFixed(3)} s, web ${perMinute.web.toFixed(3)} s, ` +
      `network ${perMinute.network.toFixed(3)} s; together ${total.toFixed(3)} s (target at most 0.6 s) ` +
      `[clock ticks of ${TICK_MS} ms; over ${IDLE_S} s]`,
  );
});
