// "tarnwick-uploader --watch-folder PATH" against the real app, as a user types it in a terminal while the
// app runs: handed to the running instance, which watches the folder for the signed-in user and tells the
// page; refused, with a message and a status other than 0, when nobody is signed in (no app running
// included) or PATH is not a folder that can be read. The host's watching runs with its real timings here.
import assert from "node:assert/strict";
import { mkdirSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import {
  demoUser,
  DROP_ZONE,
  instanceRunning,
  launchApp,
  scratchDir,
  signIn,
  startApp,
  startService,
  x11,
} from "./harness.mjs";

/** Runs the command beside the running app (its data folders and session bus), from `cwd`; answers how it ended. */
async function watchFolder(dataHome, path, { cwd } = {}) {
  const started = Date.now();
  const run = launchApp({ dataHome, args: ["--watch-folder", path], cwd });
  const result = await Promise.race([
    run.closed,
    new Promise((_, reject) => setTimeout(() => reject(new Error("the command did not end")), 20000)),
  ]);
  return { ...result, took: Date.now() - started };
}

const windowsShown = async () =>
  (await x11("xdotool", ["search", "--onlyvisible", "--name", "^Tarnwick Uploader$"]).catch(() => ""))
    .split("\n")
    .filter(Boolean);

/** Records every "watch" event of the host in the page, from now on. */
const recordWatchEvents = (app) =>
  app.execute(`window.__watchEvents = [];
    window.addEventListener("tarnwick-watch", (event) => window.__watchEvents.push({ at: Date.now(), ...event.detail }));`);
const watchEvents = (app) => app.execute("return window.__watchEvents");

async function listed(app) {
  const answer = await app.invoke("plugin:watch_folders|list", {});
  assert.ok(answer.ok, JSON.stringify(answer));
  return answer.value.folders;
}

describe("given no app running", () => {
  test("--watch-folder says that nobody is signed in and ends with status 1, opening no window", async () => {
    const folder = scratchDir("watched");
    const result = await watchFolder(scratchDir("app-data"), folder);
    assert.equal(result.code, 1, result.stderr);
    assert.match(result.stderr, /Nobody is signed in/);
    assert.ok(result.took < 10000, `it took ${result.took} ms`);
    assert.deepEqual(await windowsShown(), []);
    assert.equal(await instanceRunning(), false);
    // A path that is no folder is named as such, even then.
    const wrong = await watchFolder(scratchDir("app-data"), join(folder, "nothing here"));
    assert.equal(wrong.code, 1);
    assert.match(wrong.stderr, /nothing here.*not a folder that can be read/);
  });
});

describe("given the app running", () => {
  let service;
  let app;
  const home = scratchDir("home");
  const folder = join(home, "Scanner export");
  mkdirSync(join(folder, "visit 12"), { recursive: true });
  writeFileSync(join(home, "notes.txt"), "not a folder");

  before(async () => {
    service = await startService();
    app = await startApp();
  });
  after(async () => {
    await app?.quit();
    await service?.stop();
  });

  test("before anyone signs in, --watch-folder is refused with status 1", async () => {
    const result = await watchFolder(app.dataHome, folder);
    assert.equal(result.code, 1, result.stderr);
    assert.match(result.stderr, /Nobody is signed in/);
    assert.deepEqual(await listed(app), []);
  });

  test("signed in, a folder given relative to where the command runs is watched, and the page hears of it", async () => {
    await signIn(app);
    await app.waitForElement(DROP_ZONE);
    // What the interface tells the host once the session is confirmed.
    const session = await app.invoke("plugin:watch_folders|session", { owner: demoUser.email });
    assert.ok(session.ok, JSON.stringify(session));
    await recordWatchEvents(app);

    const result = await watchFolder(app.dataHome, "Scanner export", { cwd: home });
    assert.equal(result.code, 0, result.stderr);
    assert.equal(result.stdout.trim(), `Watching ${folder}`);
    const [watched] = await listed(app);
    assert.deepEqual({ name: watched.name, status: watched.status }, { name: "Scanner export", status: "watching" });
    assert.match(watched.id, /^[0-9a-f]{32}$/);
    const told = await app.waitFor(async () => (await watchEvents(app)).find((e) => e.folders?.length === 1), {
      message: "the folder list in the page",
    });
    assert.deepEqual(told.folders, [watched]);

    // Again: the same folder, once.
    const again = await watchFolder(app.dataHome, folder);
    assert.equal(again.code, 0, again.stderr);
    assert.match(again.stdout, /Already watching/);
    assert.equal((await listed(app)).length, 1);

    // A file in it reaches the page once it has stayed the same for 3 s, with its place below the folder.
    const written = Date.now();
    writeFileSync(join(folder, "visit 12", "IM0001.dcm"), Buffer.alloc(2048, 7));
    const event = await app.waitFor(async () => (await watchEvents(app)).find((e) => e.files), {
      timeout: 20000,
      message: "the file offered to the page",
    });
    assert.equal(event.files.length, 1);
    const [offered] = event.files;
    assert.equal(offered.relativePath, "visit 12/IM0001.dcm");
    assert.equal(offered.folder, watched.id);
    assert.equal(offered.folderName, "Scanner export");
    assert.deepEqual(
      { name: offered.file.name, size: offered.file.size, type: offered.file.type },
      { name: "IM0001.dcm", size: 2048, type: "application/dicom" },
    );
    assert.match(offered.key, /^\d+:\d+:2048:\d+$/);
    assert.ok(event.at - written >= 3000, `offered ${event.at - written} ms after it was written`);
  });

  test("a path that is not a readable folder is refused with status 1, and nothing is added", async () => {
    for (const path of [join(home, "notes.txt"), join(home, "nothing here")]) {
      const result = await watchFolder(app.dataHome, path);
      assert.equal(result.code, 1, `${path}: ${result.stderr}`);
      assert.match(result.stderr, /is not a folder that can be read/);
      assert.ok(result.stderr.includes(path), result.stderr);
    }
    const none = await watchFolder(app.dataHome, "");
    assert.equal(none.code, 1);
    assert.match(none.stderr, /needs the path of a folder/);
    assert.equal((await listed(app)).length, 1);
  });

  test("a watched folder that goes away is missing in the page, and watched again when it comes back", async () => {
    renameSync(folder, join(home, "away"));
    await app.waitFor(async () => (await listed(app))[0]?.status === "missing", { message: "the folder missing" });
    assert.ok((await watchEvents(app)).some((e) => e.folders?.[0]?.status === "missing"));
    renameSync(join(home, "away"), folder);
    await app.waitFor(async () => (await listed(app))[0]?.status === "watching", { message: "the folder back" });
  });

  test("a plain second start still only raises the window", async () => {
    const second = launchApp({ dataHome: app.dataHome });
    const result = await Promise.race([
      second.exited,
      new Promise((_, reject) => setTimeout(() => reject(new Error("the second start did not end")), 15000)),
    ]);
    assert.deepEqual({ code: result.code, signal: result.signal }, { code: 0, signal: null }, result.stderr);
    assert.equal((await windowsShown()).length, 1);
  });
});
