// The window outlives WebKit's page process. The process is killed in the middle of a slow run, dies three
// times in a row, and stops answering; the window comes back each time, or says that it stopped working.
//
// WebKitWebDriver ends its session when the page's process dies, while the app lives on. So the app is
// started here directly, with WebKit's inspector server on, and a driver attaches to it (--target) and
// attaches again after each death, as a person would simply look at the window again.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import {
  App,
  dragFiles,
  DROP_ZONE as ZONE,
  freePort,
  launchApp,
  pickPatient,
  scratchDir,
  screenPointOf,
  serviceClient,
  sha256,
  signIn,
  startService,
  waitFor,
  x11,
} from "./harness.mjs";

const PATIENT = "Pieter van der Berg";

const rows = (app) =>
  app.execute(`return [...document.querySelectorAll("li[data-status]")].map((row) => [
    row.querySelector("p").textContent, row.dataset.status, row.innerText])`);

function makeFiles(names, size) {
  const dir = scratchDir("recovery");
  mkdirSync(dir, { recursive: true });
  const files = {};
  for (const name of names) {
    files[name] = randomBytes(size);
    writeFileSync(join(dir, name), files[name]);
  }
  return { dir, files, paths: names.map((name) => join(dir, name)) };
}

async function dropFor(app, paths, patient) {
  const [x, y] = await screenPointOf(app, ZONE);
  await dragFiles(paths, x, y);
  await pickPatient(app, patient);
}

/** Pids of the app's WebKitWebProcess children. */
async function webProcesses(appPid) {
  const found = await x11("pgrep", ["-P", String(appPid), "-f", "WebKitWebProcess"]).catch(() => "");
  return found.split("\n").filter(Boolean).map(Number);
}

/**
 * The app binary started as a launcher starts it (plus --automation and WebKit's inspector server), with a
 * WebKitWebDriver attached to it. `session` is the current WebDriver session; attach() makes a new one.
 */
async function launchDriven({ env = {} } = {}) {
  const inspectorPort = await freePort();
  const launched = launchApp({
    args: ["--automation"],
    env: { WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}`, ...env },
  });
  let log = "";
  launched.child.stderr.on("data", (d) => (log += d));
  const driven = {
    pid: launched.child.pid,
    dataHome: launched.dataHome,
    session: null,
    driver: null,
    log: () => log,
    async attach({ timeout = 20000 } = {}) {
      driven.driver?.kill("SIGTERM");
      driven.session = await waitFor(() => attachOnce(inspectorPort, launched.dataHome), {
        timeout,
        interval: 100,
        message: "a WebDriver session on the app",
      });
      driven.driver = driven.session.driver;
      return driven.session;
    },
    async quit() {
      try {
        await driven.session?.cmd("DELETE", "").catch(() => {});
      } finally {
        driven.driver?.kill("SIGTERM");
        const ended = await Promise.race([launched.exited, sleep(15000).then(() => null)]);
        if (!ended) {
          launched.child.kill("SIGTERM");
          await launched.exited;
        }
      }
    },
  };
  try {
    await driven.attach();
    await driven.session.cmd("POST", "/timeouts", { script: 300000 });
    await waitFor(() => driven.session.execute("return document.readyState === 'complete'"), { message: "the page" });
  } catch (error) {
    launched.child.kill("SIGTERM");
    throw new Error(`${error.message}\n${log}`, { cause: error });
  }
  return driven;
}

async function attachOnce(inspectorPort, dataHome) {
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`, `--target=127.0.0.1:${inspectorPort}`], {
    stdio: "ignore",
  });
  const base = `http://127.0.0.1:${port}`;
  try {
    await waitFor(async () => (await fetch(`${base}/status`)).ok, { timeout: 5000, message: "WebKitWebDriver" });
    const response = await fetch(`${base}/session`, {
      method: "POST",
      body: JSON.stringify({
        capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { targetAddress: `127.0.0.1:${inspectorPort}` } } },
      }),
      signal: AbortSignal.timeout(5000),
    });
    const { value } = await response.json();
    if (!value?.sessionId) throw new Error(`no session: ${JSON.stringify(value)}`);
    return new App(base, value.sessionId, driver, dataHome);
  } catch (error) {
    driver.kill("SIGTERM");
    throw error;
  }
}

/** Waits until the app's log says what `expected` looks for; fails with the log. */
function logSays(driven, expected, message, timeout = 15000) {
  const found = typeof expected === "function" ? expected : (log) => expected.test(log);
  return waitFor(() => found(driven.log()), { timeout, message }).catch((error) => {
    throw new Error(`${error.message}; the app's log:\n${driven.log()}`);
  });
}

/** A picture of the whole screen, for a person to look at, when TARNWICK_E2E_SHOTS names a folder. */
async function screenShot(name) {
  if (process.env.TARNWICK_E2E_SHOTS)
    await x11("import", ["-window", "root", join(process.env.TARNWICK_E2E_SHOTS, name)]);
}

/** Kills the page's process as the kernel's OOM killer or a driver fault would; answers when. */
async function killPage(driven) {
  const [pid] = await webProcesses(driven.pid);
  assert.ok(pid, "the app has no page process");
  process.kill(pid, "SIGKILL");
  return { pid, at: performance.now() };
}

describe("given a slow run of three dragged files when the page's process dies", () => {
  let service;
  let api;
  let driven;
  let patient;
  let known;
  let files;
  before(async () => {
    service = await startService({ args: ["--upload-delay", "4000"] });
    api = await serviceClient();
    driven = await launchDriven();
  });
  after(async () => {
    await driven?.quit();
    await service?.stop();
  });

  test("the window comes back signed in within 10 s, with the queue's rows", async () => {
    let app = driven.session;
    patient = await api.patient(PATIENT);
    known = (await api.files(patient.id)).map((f) => f.id);
    let paths;
    ({ files, paths } = makeFiles(["r1.pdf", "r2.pdf", "r3.pdf"], 300 * 1024));
    await signIn(app);
    await app.waitForElement(ZONE);
    await dropFor(app, paths, PATIENT);
    await app.waitFor(async () => (await rows(app))[0]?.[1] === "uploading", {
      timeout: 30000,
      message: "the first upload",
    });
    // Its bytes are out; the service holds them for a while before it stores them.
    await sleep(1000);

    const killed = await killPage(driven);
    const killedAt = Date.now();
    app = await driven.attach();
    const back = await app.waitFor(
      async () => {
        const signedIn = await app.execute(
          `return document.readyState === "complete" && !!document.querySelector(arguments[0])`,
          ZONE,
        );
        const r = signedIn ? await rows(app) : [];
        return r.length === 3 ? { at: performance.now(), rows: r } : null;
      },
      { timeout: 20000, interval: 50, message: "the window signed in again with its rows" },
    );
    const took = Math.round(back.at - killed.at);
    const loading = Math.round((await app.execute("return performance.timeOrigin")) - killedAt);
    console.log(
      `the page's process was killed; the new page began loading after ${loading} ms, and was seen signed in with its rows after ${took} ms (a new WebDriver session included)`,
    );
    assert.ok(took < 10000, `the window took ${took} ms to come back`);
    assert.notDeepEqual(await webProcesses(driven.pid), [killed.pid]);
    assert.deepEqual(await app.execute("return window.__tarnwickRecovery"), { reason: "crashed" });
    assert.deepEqual(
      back.rows.map(([name]) => name),
      ["r1.pdf", "r2.pdf", "r3.pdf"],
    );
    assert.match(driven.log(), /the page's process ended \(crashed\)/);
  });

  test("the run goes on by itself and every file is stored exactly once", async () => {
    const app = driven.session;
    // No Resume click: the user did not stop the run.
    const ended = await app
      .waitFor(
        async () => {
          const r = await rows(app);
          return r.length === 3 && r.every(([, status]) => status === "completed" || status === "error") ? r : null;
        },
        { timeout: 60000, interval: 250, message: "the rows to end by themselves" },
      )
      .catch(async (error) => {
        throw new Error(
          `${error.message}; the rows are ${JSON.stringify((await rows(app)).map(([name, status]) => [name, status]))}`,
        );
      });
    assert.deepEqual(
      ended.map(([, status]) => status),
      ["completed", "completed", "completed"],
    );
    const stored = await api.storedSince(patient.id, known);
    assert.deepEqual(stored, Object.fromEntries(Object.entries(files).map(([n, b]) => [n, [sha256(b)]])));
  });
});

describe("given a page whose process dies again and again", () => {
  let driven;
  before(async () => {
    driven = await launchDriven();
  });
  after(() => driven?.quit());

  test("it is loaded again twice; at the third death within a minute the window says it stopped working", async () => {
    for (let death = 1; death <= 3; death++) {
      const killed = await killPage(driven);
      if (death === 3) break;
      const app = await driven.attach();
      await app.waitFor(
        () =>
          app.execute("return document.readyState === 'complete' && window.__tarnwickRecovery?.reason === 'crashed'"),
        {
          message: `the page after death ${death}`,
        },
      );
      assert.notDeepEqual(await webProcesses(driven.pid), [killed.pid]);
    }
    await logSays(driven, /not loading it again/, "the shell to give up", 5000);
    await sleep(2000);
    assert.deepEqual(await webProcesses(driven.pid), [], "a page was loaded after the third death");
    // The window stays, with its menu, for the user to quit.
    assert.ok((await x11("xdotool", ["search", "--onlyvisible", "--name", "^Tarnwick Uploader$"])).length > 0);
    await screenShot("stopped-working.png");
  });
});

describe("given a page that stops answering", () => {
  let driven;
  before(async () => {
    driven = await launchDriven({ env: { TARNWICK_TEST_UNRESPONSIVE_MS: "1500" } });
  });
  after(() => driven?.quit());

  // A script that does not yield for `ms`, started through the driver, whose answer does not come meanwhile.
  // WebKit finds a page unresponsive when it does not take its input: the user presses a key in the window.
  const busy = async (app, ms) => {
    void app
      .cmd("POST", "/execute/sync", { script: `const end = Date.now() + ${ms}; while (Date.now() < end) {}`, args: [] })
      .catch(() => {});
    await sleep(500);
    await x11("xdotool", ["mousemove", "640", "450"]);
    await x11("xdotool", ["key", "shift"]);
  };

  test("the bar goes away by itself when the page answers again", async () => {
    await busy(driven.session, 9000);
    await logSays(driven, /offering Reload/, "the bar");
    await logSays(driven, /the page answers again/, "the bar to go", 20000);
    const app = await driven.attach();
    assert.equal(await app.execute("return window.__tarnwickRecovery"), null, "the page was reloaded");
  });

  test("Reload in the bar ends the page's process and loads the interface again", async () => {
    const [before] = await webProcesses(driven.pid);
    const shown = driven.log().split("offering Reload").length;
    await busy(driven.session, 120000);
    await logSays(driven, (log) => log.split("offering Reload").length > shown, "the bar");
    await screenShot("not-responding.png");
    // The keyboard way to the bar's button: its mnemonic, with the pointer over the window for the focus.
    await x11("xdotool", ["mousemove", "640", "450"]);
    await x11("xdotool", ["key", "alt+r"]);
    await logSays(driven, /the page's process ended \(unresponsive\)/, "the reload");
    const app = await driven.attach();
    await app.waitFor(
      () =>
        app.execute(
          "return document.readyState === 'complete' && window.__tarnwickRecovery?.reason === 'unresponsive'",
        ),
      {
        message: "the page loaded again",
      },
    );
    assert.notDeepEqual(await webProcesses(driven.pid), [before]);
  });
});
