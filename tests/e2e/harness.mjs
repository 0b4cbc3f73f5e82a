// Drives the real app through WebKitWebDriver, and starts the demo service, for the end-to-end tests.
// tests/e2e/run.sh provides the display, the session bus with its keyring and the environment.
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { connect, createServer } from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";

export const buildDir = process.env.TARNWICK_BUILD_DIR ?? "build-test";
export const appBinary = join(buildDir, "src", "tarnwick-uploader");
export const serviceBinary = join(buildDir, "service", "tarnwick-demo-service");
export const servicePort = Number(process.env.TARNWICK_E2E_PORT ?? 18787);
export const serviceOrigin = `http://localhost:${servicePort}`;
export const demoUser = { email: "demo@tarnwick.co", password: "tarnwick-demo" };
const scratchRoot = process.env.TARNWICK_E2E_SCRATCH ?? "/tmp";
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

/** Every process below `root` (its children, theirs, and so on), read from /proc. */
function descendants(root) {
  const children = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {
      // it ended while the list was read
    }
  }
  const found = [];
  for (let i = 0, next = [root]; i < next.length; i++) {
    for (const child of children.get(next[i]) ?? []) {
      found.push(child);
      next.push(child);
    }
  }
  return found;
}

const untilEnded = new Set();

/**
 * Runs `undo` (synchronously) if the test runner ends this file before the returned function is called: for
 * a change to what the whole test run shares (the keyring's lock) that a file killed half way would leave.
 */
export function undoIfEnded(undo) {
  untilEnded.add(undo);
  return () => untilEnded.delete(undo);
}

// The test runner ends a file that runs out of time with SIGTERM. Everything the file started goes with it:
// a demo service left behind would hold the port, and an app the bus name, for every file after it.
process.once("SIGTERM", () => {
  for (const undo of untilEnded) {
    try {
      undo();
    } catch (error) {
      console.error(`undoing a test's change: ${error.message}`);
    }
  }
  for (const pid of descendants(process.pid)) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // already gone
    }
  }
  process.exit(143);
});

export function scratchDir(prefix = "case") {
  return mkdtempSync(join(scratchRoot, `${prefix}-`));
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

export async function waitFor(check, { timeout = 15000, interval = 100, message = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${message}${last ? `: ${last.message ?? last}` : ""}`);
    }
    await sleep(interval);
  }
}

/**
 * Starts the demo service on the port the test build was made for, with fresh demo data. The app under test
 * has that port compiled in, so it cannot move to a free one (`port` puts it elsewhere, for a benchmark that puts
 * a delay line in front of it on that port); another run on the same machine (a second
 * checkout's tests, a benchmark) may hold it for a while, so the start waits for it to come free. A service
 * that cannot start fails the test with its own words.
 */
export async function startService({
  dataDir = scratchDir("service"),
  args = [],
  timeout = 240000,
  port = servicePort,
} = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    await waitForFreePort(port, deadline);
    const attempt = await launchService(dataDir, args, deadline, port);
    if (attempt.service) return attempt.service;
    // Someone took the port between the check and the start: wait for it again.
    if (!attempt.portTaken || Date.now() > deadline) {
      throw new Error(`the demo service did not start on port ${port}: ${attempt.reason}\n${attempt.stderr}`);
    }
  }
}

async function waitForFreePort(port, deadline) {
  const listening = () =>
    new Promise((resolve) => {
      const socket = connect({ port, host: "127.0.0.1" });
      socket.once("connect", () => {
        socket.destroy();
        resolve(true);
      });
      socket.once("error", () => resolve(false));
    });
  while (await listening()) {
    if (Date.now() > deadline) throw new Error(`port ${port} stayed in use; the demo service cannot start there`);
    await sleep(250);
  }
}

// Resolves with the running service once it announced that it listens, or with why it did not start.
function launchService(dataDir, args, deadline, port) {
  const child = spawn(serviceBinary, ["--port", String(port), "--data", dataDir, "--reset", ...args], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  let stdout = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (text) => (stderr += text));
  child.stdout.setEncoding("utf8");
  return new Promise((resolve) => {
    const giveUp = setTimeout(
      () => {
        child.kill("SIGTERM");
        resolve({ reason: "it did not announce that it listens in time", stderr });
      },
      Math.max(deadline - Date.now(), 30000),
    );
    const onStdout = (text) => {
      stdout += text;
      if (!stdout.includes("listening on")) return;
      clearTimeout(giveUp);
      child.stdout.off("data", onStdout);
      child.off("exit", onExit);
      child.stdout.resume(); // its request log is not wanted, but must not fill the pipe
      child.stderr.pipe(process.stderr);
      const exited = new Promise((done) => (child.exitCode !== null ? done() : child.once("exit", done)));
      resolve({
        service: {
          dataDir,
          async stop() {
            child.kill("SIGTERM");
            await exited;
          },
        },
      });
    };
    const onExit = (code, signal) => {
      clearTimeout(giveUp);
      resolve({
        reason: `it ended with ${signal ?? `status ${code}`}`,
        stderr,
        portTaken: stderr.includes("cannot listen on"),
      });
    };
    child.stdout.on("data", onStdout);
    child.once("exit", onExit);
    child.once("error", (error) => {
      clearTimeout(giveUp);
      resolve({ reason: error.message, stderr });
    });
  });
}

async function request(base, method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: body ? { "Content-Type": "application/json" } : undefined,
    body: body ? JSON.stringify(body) : undefined,
    signal: AbortSignal.timeout(300000),
  });
  const json = await response.json();
  if (!response.ok || json.value?.error) {
    throw new Error(`${method} ${path}: ${json.value?.error ?? response.status} ${json.value?.message ?? ""}`);
  }
  return json.value;
}

/** The app's own folder in a data folder (XDG_DATA_HOME), where its stores and its queue live. */
export const appDataDir = (dataHome) => join(dataHome, "co.tarnwick.uploader");

/**
 * Starts the app under WebDriver with its own data folder (XDG_DATA_HOME). The keyring is the one of the
 * test run's session bus, shared by every app started in it. `preferences` (say { filesAtOnce: 1 }) is
 * written to the data folder's preferences.json before the start, as the dialog would have kept it.
 */
export async function startApp({ dataHome = scratchDir("app-data"), env = {}, preferences } = {}) {
  mkdirSync(dataHome, { recursive: true });
  if (preferences) {
    mkdirSync(appDataDir(dataHome), { recursive: true });
    writeFileSync(join(appDataDir(dataHome), "preferences.json"), JSON.stringify(preferences));
  }
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], {
    env: { ...process.env, XDG_DATA_HOME: dataHome, XDG_STATE_HOME: join(dataHome, "state"), ...env },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let driverLog = "";
  driver.stderr.on("data", (d) => (driverLog += d));
  const base = `http://127.0.0.1:${port}`;
  await waitFor(async () => (await fetch(`${base}/status`)).ok, { message: "WebKitWebDriver" });
  const session = await request(base, "POST", "/session", {
    capabilities: {
      alwaysMatch: { "webkitgtk:browserOptions": { binary: appBinary, args: ["--automation"] } },
    },
  }).catch((error) => {
    driver.kill();
    throw new Error(`${error.message}\n${driverLog}`);
  });
  const app = new App(base, session.sessionId, driver, dataHome);
  await app.cmd("POST", "/timeouts", { script: 300000 });
  await app.waitFor(() => app.execute("return document.readyState === 'complete'"), { message: "the page" });
  return app;
}

export class App {
  constructor(base, id, driver, dataHome) {
    this.base = base;
    this.id = id;
    this.driver = driver;
    this.dataHome = dataHome;
  }

  cmd(method, path, body) {
    return request(this.base, method, `/session/${this.id}${path}`, body);
  }

  execute(script, ...args) {
    return this.cmd("POST", "/execute/sync", { script, args });
  }

  /** Runs `body` as an async function in the page; `args` are available as `args`. */
  run(body, ...args) {
    return this.cmd("POST", "/execute/async", {
      script: `const done = arguments[arguments.length - 1]; const args = Array.from(arguments).slice(0, -1);
        (async () => { ${body} })().then((value) => done({ value }), (error) => done({ error: String(error?.message ?? error) }));`,
      args,
    }).then((r) => {
      if (r && "error" in r) throw new Error(r.error);
      return r?.value;
    });
  }

  waitFor(check, options) {
    return waitFor(check, options);
  }

  async find(css) {
    const el = await this.cmd("POST", "/element", { using: "css selector", value: css });
    return el[ELEMENT];
  }

  async findAll(css) {
    const els = await this.cmd("POST", "/elements", { using: "css selector", value: css });
    return els.map((e) => e[ELEMENT]);
  }

  /** Waits for an element matching `css` (and, if given, whose text contains `text`) and returns it. */
  async waitForElement(css, { text, timeout = 30000 } = {}) {
    return waitFor(
      async () => {
        for (const id of await this.findAll(css)) {
          if (text === undefined || (await this.text(id)).includes(text)) return id;
        }
        return null;
      },
      { timeout, message: `${css}${text ? ` with "${text}"` : ""}` },
    );
  }

  /**
   * Clicks the element as a pointer would. A click that lands on another element while the page is still
   * moving (a list redrawn as records arrive, a fade) is tried again for up to 2 s, as a person would click
   * again; something that stays on top still fails the click.
   */
  async click(id) {
    for (let tries = 0; ; tries++) {
      try {
        return await this.cmd("POST", `/element/${id}/click`, {});
      } catch (failure) {
        if (tries >= 20 || !/click intercepted/.test(String(failure?.message ?? failure))) throw failure;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    }
  }

  type(id, text) {
    return this.cmd("POST", `/element/${id}/value`, { text });
  }

  clear(id) {
    return this.cmd("POST", `/element/${id}/clear`, {});
  }

  /** The element's rendered text (WebKitWebDriver's own text query misses text in clipped boxes). */
  text(id) {
    return this.execute("return arguments[0].innerText", { [ELEMENT]: id });
  }

  property(id, name) {
    return this.cmd("GET", `/element/${id}/property/${name}`);
  }

  title() {
    return this.cmd("GET", "/title");
  }

  url() {
    return this.cmd("GET", "/url");
  }

  navigate(url) {
    return this.cmd("POST", "/url", { url });
  }

  /** Saves a PNG of the page, two animation frames after the last change. */
  async screenshot(path) {
    await this.run("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
    const png = await this.cmd("GET", "/screenshot");
    writeFileSync(path, Buffer.from(png, "base64"));
  }

  /** Calls a host command from the page, as the interface does. */
  invoke(name, args = {}) {
    return this.run(
      `const [name, callArgs] = args;
       const b = window.__TARNWICK__;
       const json = new TextEncoder().encode(JSON.stringify(callArgs));
       const body = new Uint8Array(4 + json.length);
       new DataView(body.buffer).setUint32(0, json.length);
       body.set(json, 4);
       const r = await fetch(b.commandBase + encodeURIComponent(name), { method: "POST", headers: { "X-Tarnwick-Key": b.key }, body });
       const value = await r.json();
       return { ok: r.ok, value };`,
      name,
      args,
    );
  }

  /** Kills the app the driver started with SIGKILL, as a crash or a power cut would end it. */
  async kill() {
    const pid = Number(await x11("pgrep", ["-P", String(this.driver.pid), "-f", "tarnwick-uploader"]));
    process.kill(pid, "SIGKILL");
    await waitFor(async () => !(await x11("pgrep", ["-P", String(this.driver.pid)]).catch(() => "")), {
      message: "the killed app to go",
    });
    this.driver.kill("SIGTERM");
    await new Promise((resolve) => (this.driver.exitCode !== null ? resolve() : this.driver.once("exit", resolve)));
  }

  async quit() {
    try {
      await request(this.base, "DELETE", `/session/${this.id}`);
    } catch (error) {
      console.error(`ending the WebDriver session: ${error.message}`);
    } finally {
      this.driver.kill("SIGTERM");
      await new Promise((resolve) => (this.driver.exitCode !== null ? resolve() : this.driver.once("exit", resolve)));
      // The app holds its name on the session bus until it has ended; a start before that would hand over to
      // the ending app instead of opening a window.
      await waitFor(async () => !(await instanceRunning()), { timeout: 30000, message: "the app to end" });
    }
  }
}

/** Whether an instance of the app holds its name on the test run's session bus. */
export async function instanceRunning() {
  const answer = await x11("gdbus", [
    "call",
    "--session",
    "--dest",
    "org.freedesktop.DBus",
    "--object-path",
    "/org/freedesktop/DBus",
    "--method",
    "org.freedesktop.DBus.NameHasOwner",
    "co.tarnwick.uploader",
  ]);
  return answer.includes("true");
}

/**
 * Starts the app binary directly (no driver), for tests of how it ends, or of what a second start hands to a
 * running app: from `cwd` when given, as a terminal would. `exited` answers its status once it ended;
 * `closed`, once it and everything that shares its output ended, also all it printed.
 */
export function launchApp({ dataHome = scratchDir("app-data"), args = [], env = {}, cwd } = {}) {
  const child = spawn(appBinary.startsWith("/") ? appBinary : join(process.cwd(), appBinary), args, {
    env: { ...process.env, XDG_DATA_HOME: dataHome, XDG_STATE_HOME: join(dataHome, "state"), ...env },
    stdio: ["ignore", "pipe", "pipe"],
    cwd,
  });
  let stderr = "";
  let stdout = "";
  child.stderr.on("data", (d) => (stderr += d));
  child.stdout.on("data", (d) => (stdout += d));
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal, stderr })));
  const closed = new Promise((resolve) =>
    child.once("close", (code, signal) => resolve({ code, signal, stderr, stdout })),
  );
  return { child, exited, closed, dataHome };
}

/** Runs a desktop tool (xdotool, gdbus) and returns its output. */
export async function x11(command, args) {
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  const code = await new Promise((resolve) => child.once("exit", resolve));
  if (code !== 0) throw new Error(`${command} ${args.join(" ")} failed with ${code}`);
  return out.trim();
}

/** Signs in through the sign-in screen, as a user types it. */
export async function signIn(app, email = demoUser.email, password = demoUser.password) {
  const emailField = await app.waitForElement("#email");
  await app.clear(emailField);
  await app.type(emailField, email);
  const passwordField = await app.find("#password");
  await app.clear(passwordField);
  await app.type(passwordField, password);
  await app.click(await app.find("button[type=submit]"));
}

/**
 * Drags `paths` from a file-manager-like source at the top-left corner of the screen to (x, y), as a user
 * does: press, move in steps, let go. Answers when the button was let go (performance.now()).
 */
export async function dragFiles(paths, x, y, { steps = 10, pause = 50 } = {}) {
  const source = spawn(join(buildDir, "tests", "shell", "e2e_drag_source"), paths, { stdio: "ignore" });
  try {
    await waitFor(() => x11("xdotool", ["search", "--onlyvisible", "--name", "^drag source$"]).catch(() => ""), {
      message: "the drag source",
    });
    await sleep(300);
    await x11("xdotool", ["mousemove", "60", "60", "mousedown", "1"]);
    for (let i = 1; i <= steps; i++) {
      await x11("xdotool", [
        "mousemove",
        String(Math.round(60 + ((x - 60) * i) / steps)),
        String(Math.round(60 + ((y - 60) * i) / steps)),
      ]);
      await sleep(pause);
    }
    await sleep(300);
    await x11("xdotool", ["mouseup", "1"]);
    const released = performance.now();
    await sleep(500);
    return released;
  } finally {
    source.kill();
  }
}

/** The centre of the first element matching `css`, in screen coordinates (for xdotool). */
export async function screenPointOf(app, css) {
  const point = await app.execute(
    `const r = document.querySelector(arguments[0]).getBoundingClientRect();
     return [window.screenX + r.x + r.width / 2, window.screenY + window.outerHeight - window.innerHeight + r.y + r.height / 2];`,
    css,
  );
  return point.map(Math.round);
}

export const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

/** The demo service seen from outside the app, signed in as the demo user: what it stored, and for whom. */
/** The status of each row of the upload queue, in order. */
export const rowStatuses = (app) =>
  app.execute(`return [...document.querySelectorAll("li[data-status]")].map((row) => row.dataset.status)`);

/** Waits until the queue holds `count` rows, none of them waiting or being sent, and returns their statuses. */
export async function queueSettles(app, count) {
  return app.waitFor(
    async () => {
      const statuses = await rowStatuses(app);
      return statuses.length === count && statuses.every((s) => s === "completed" || s === "error") ? statuses : null;
    },
    { timeout: 60000, message: `${count} finished rows` },
  );
}

/** Where files are dropped: the Upload tab's area, or an open patient's strip. */
export const DROP_ZONE = "[data-drop-zone]";

/**
 * What most suites begin with: the demo service (given `serviceArgs`), a client of it, and the app signed
 * in on the Upload tab. Whatever had started is stopped again when a step fails.
 */
export async function startSignedIn({ serviceArgs = [], preferences } = {}) {
  const service = await startService({ args: serviceArgs });
  let app;
  try {
    app = await startApp({ preferences });
    const api = await serviceClient();
    await signIn(app);
    await app.waitForElement(DROP_ZONE);
    return { service, app, api };
  } catch (error) {
    await app?.quit().catch(() => {});
    await service.stop();
    throw error;
  }
}

/** Ends what startSignedIn started. */
export async function stopSignedIn(started) {
  await started?.app.quit();
  await started?.service.stop();
}

/** `origin` is the app's service by default; a benchmark behind a delay line may go round it. */
export async function serviceClient(origin = serviceOrigin) {
  const signIn = await fetch(`${origin}/api/auth/sign-in/email`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(demoUser),
  });
  if (!signIn.ok) throw new Error(`signing in to the demo service: ${signIn.status}`);
  const cookie = signIn.headers.get("set-cookie").split(";")[0];
  const get = async (path) => {
    const response = await fetch(origin + path, { headers: { Cookie: cookie } });
    if (!response.ok) throw new Error(`GET ${path}: ${response.status}`);
    return response;
  };
  return {
    async patient(search) {
      const listing = await (await get(`/api/patients/list?search=${encodeURIComponent(search)}&limit=20`)).json();
      return listing.data.find((p) => `${p.firstName} ${p.lastName}` === search);
    },
    /** Every file the service holds for the patient, newest first. */
    async files(patientId) {
      const all = [];
      for (let page = 1; ; page++) {
        const listing = await (await get(`/api/files?patientId=${patientId}&limit=100&page=${page}`)).json();
        all.push(...listing.data);
        if (page >= listing.pagination.totalPages) return all;
      }
    },
    async sha(fileId) {
      return sha256(Buffer.from(await (await get(`/api/files/${fileId}/download`)).arrayBuffer()));
    },
    /**
     * What the demo service has seen of uploads since it started: { inFlight, mostInFlight, begun, bodyBytes }
     * (the ones being received or held now, the most at any moment, how many began, body bytes read).
     */
    async uploadsSeen() {
      return (await get("/demo/uploads")).json();
    },
    /** The files stored for the patient since `known` (a list of ids), as { name: [sha, ...] }. */
    async storedSince(patientId, known) {
      const stored = {};
      for (const file of await this.files(patientId)) {
        if (known.includes(file.id)) continue;
        (stored[file.name] ??= []).push(await this.sha(file.id));
      }
      return stored;
    },
  };
}

// Clicks land where an element is drawn: a closing dialog's overlay takes them until it has faded out.
export const dialogsGone = (app) =>
  app.waitFor(
    () => app.execute(`return !document.querySelector('[role="dialog"]') && document.getAnimations().length === 0`),
    {
      message: "the dialogs to close",
    },
  );

/** Chooses the patient in the open patient picker by typing the first name, as a user does. */
export async function pickPatient(app, name) {
  const search = await app.waitForElement('input[placeholder="Search patients..."]');
  await app.type(search, name.split(" ")[0]);
  await app.click(await app.waitForElement("[cmdk-item]", { text: name }));
}

/** Opens the patient in the Patients tab (going back from any patient open there). */
export async function openPatient(app, name) {
  await dialogsGone(app);
  await app.click(await app.waitForElement('[role="tab"]', { text: "Patients" }));
  const back = await app.execute(
    `return [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Back")`,
  );
  if (back) await app.click(await app.waitForElement("button", { text: "Back" }));
  const search = await app.waitForElement('input[placeholder="Search patients..."]');
  await app.clear(search);
  await app.type(search, name.split(" ")[0]);
  await app.click(await app.waitForElement('[data-slot="scroll-area"] button', { text: name }));
  await app.waitForElement("h2", { text: name });
}

// ---- accessibility ----

const axeSource = join(
  dirname(fileURLToPath(import.meta.url)),
  "..",
  "..",
  "ui",
  "node_modules",
  "axe-core",
  "axe.min.js",
);
let axeScript;

/**
 * What axe-core finds wrong in the page as it stands: the whole document, or only `within` (a CSS selector,
 * e.g. '[role="dialog"]' for the dialog on top). `exceptions` maps a rule id to why that rule does not apply
 * here; those rules are left out, and nothing else is. Answers one line per failing element, empty when clean.
 */
export async function axeViolations(app, { within, exceptions = {} } = {}) {
  if (!(await app.execute("return typeof window.axe === 'object'"))) {
    axeScript ??= readFileSync(axeSource, "utf8");
    await app.execute(`${axeScript}\nreturn true;`);
  }
  for (const [rule, why] of Object.entries(exceptions)) {
    if (typeof why !== "string" || why.trim() === "") throw new Error(`the exception to ${rule} needs its reason`);
  }
  return app.run(
    `const [within, skipped] = args;
     const context = within ? document.querySelector(within) : document;
     if (!context) throw new Error("nothing matches " + within);
     const rules = Object.fromEntries(skipped.map((rule) => [rule, { enabled: false }]));
     const result = await axe.run(context, { rules, resultTypes: ["violations"] });
     return result.violations.flatMap((v) => v.nodes.map((n) =>
       v.id + " (" + v.impact + "): " + v.help + " at " + n.target.join(" ") + "\\n    " + n.failureSummary.replace(/\\n/g, "\\n    ")));`,
    within ?? null,
    Object.keys(exceptions),
  );
}

/** Waits until nothing is fading or moving in: colours read half-way through a transition are not the page's. */
export function transitionsEnded(app) {
  return app.waitFor(
    () => app.execute("return document.getAnimations().every((a) => a.effect?.getTiming().iterations === Infinity)"),
    { message: "the page's transitions to end" },
  );
}

/**
 * Fails with axe-core's own words when the page (or `within`) has any violation; see axeViolations. With a
 * modal dialog open, axe-core checks the dialog alone, as a screen reader sees the page then.
 */
export async function assertAccessible(app, what, options) {
  await transitionsEnded(app);
  const found = await axeViolations(app, options);
  if (found.length > 0) throw new Error(`axe-core found ${found.length} problem(s) on ${what}:\n${found.join("\n")}`);
}

/**
 * For any dialog a test opens: waits for it to finish opening and checks it as above, and that it is modal
 * and named, since a screen reader announces it by that name.
 */
export async function assertDialogAccessible(app, what) {
  await app.waitForElement('[role="dialog"], [role="alertdialog"]');
  await assertAccessible(app, what);
  const dialog = await app.execute(`
    const d = document.querySelector('[role="dialog"], [role="alertdialog"]');
    const named = d.getAttribute("aria-label") || (d.getAttribute("aria-labelledby") ?? "").split(" ")
      .map((id) => document.getElementById(id)?.textContent ?? "").join("").trim();
    return { modal: d.getAttribute("aria-modal") === "true", named: !!named };`);
  if (!dialog.modal || !dialog.named) throw new Error(`${what} is not a named modal dialog: ${JSON.stringify(dialog)}`);
}

/** WebDriver's codes for the keys the tests press by name. */
export const Key = {
  Tab: "\uE004",
  Enter: "\uE007",
  Escape: "\uE00C",
  Space: "\uE00D",
  Shift: "\uE008",
  Home: "\uE011",
  End: "\uE010",
  ArrowLeft: "\uE012",
  ArrowUp: "\uE013",
  ArrowRight: "\uE014",
  ArrowDown: "\uE015",
};

/**
 * Presses keys one after another through the actions API, as a keyboard does, into whatever has the focus.
 * Each entry is a key (a character or a Key code) or an array of keys held together (e.g. [Key.Shift, Key.Tab]).
 */
export async function pressKeys(app, ...presses) {
  const actions = [];
  for (const press of presses) {
    const chord = Array.isArray(press) ? press : [press];
    for (const value of chord) actions.push({ type: "keyDown", value });
    for (const value of [...chord].reverse()) actions.push({ type: "keyUp", value });
  }
  await app.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
  await app.cmd("DELETE", "/actions");
}

/** The element that has the keyboard focus, described for messages, and whether it shows that it has it. */
export function focusedElement(app) {
  return app.run(`
    const el = document.activeElement;
    if (!el || el === document.body) return { name: "(nothing)", shown: false };
    // A ring eases in: read it once it is all there.
    const easing = el.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity);
    await Promise.all(easing.map((a) => a.finished.catch(() => {})));
    const style = getComputedStyle(el);
    // A focus ring is a box shadow with a spread in a colour that is not transparent, or an outline.
    const ring = style.boxShadow.split(/,(?![^(]*\\))/).some((shadow) => {
      const lengths = shadow.match(/-?[\\d.]+px/g) ?? [];
      const colour = shadow.match(/rgba?\\([^)]*\\)/)?.[0] ?? "";
      return lengths.length >= 4 && parseFloat(lengths[3]) > 0 && !/,\\s*0\\)$/.test(colour);
    });
    const outline = style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0;
    const label = el.getAttribute("aria-label") || el.innerText?.trim().split("\\n")[0] || el.getAttribute("placeholder") || "";
    return { name: el.tagName.toLowerCase() + (label ? " " + JSON.stringify(label) : ""), shown: ring || outline };`);
}

/**
 * Presses Tab (or Shift+Tab with `back`) until the focused element matches `css` (and, if given, its text is
 * `text`), checking at every stop that the focus shows; fails after `limit` presses. Answers the stops passed.
 */
export async function tabTo(app, css, { text, back = false, limit = 40 } = {}) {
  const stops = [];
  for (let i = 0; i < limit; i++) {
    await pressKeys(app, back ? [Key.Shift, Key.Tab] : Key.Tab);
    const focused = await focusedElement(app);
    stops.push(focused.name);
    if (!focused.shown) throw new Error(`the focus does not show on ${focused.name} (stops: ${stops.join(", ")})`);
    const reached = await app.execute(
      `const el = document.activeElement;
       return !!el?.matches(arguments[0]) && (arguments[1] === null || el.textContent.trim() === arguments[1]);`,
      css,
      text ?? null,
    );
    if (reached) return stops;
  }
  throw new Error(`${css}${text ? ` "${text}"` : ""} not reached in ${limit} presses of Tab: ${stops.join(", ")}`);
}

/** Types `text` into whatever has the focus, one key press per character. */
export function typeKeys(app, text) {
  return pressKeys(app, ...text);
}
