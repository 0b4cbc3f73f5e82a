// A full disk under the app: its data and state folders on a small tmpfs that the test mounts (as root, as
// CI runs) and fills before a drop. The bar above the queue says at once that the queue is not saved, the
// files still go, a kill with the disk still full loses only the rows the bar warned about, and once there
// is room a kill loses nothing: Resume sends the rest, each file once (checked on the service).
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { appendFileSync, closeSync, mkdirSync, openSync, rmSync, unlinkSync, writeFileSync, writeSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import {
  dragFiles,
  DROP_ZONE as ZONE,
  pickPatient,
  scratchDir,
  screenPointOf,
  serviceClient,
  sha256,
  signIn,
  startApp,
  startService,
  waitFor,
  x11,
} from "./harness.mjs";

const PATIENT = "Pieter van der Berg";
const NOT_SAVED = "Not saved: the disk is full";
const AT_RISK = "Files not yet sent will be lost if the app is closed.";

const rows = (app) =>
  app.execute(`return [...document.querySelectorAll("li[data-status]")].map((row) => [
    row.querySelector("p").textContent, row.dataset.status])`);
const quitQuestion = async () =>
  (await x11("xdotool", ["search", "--onlyvisible", "--name", "^Quit Tarnwick Uploader\\?$"]).catch(() => ""))
    .split("\n")
    .filter(Boolean);
const bar = (app) => app.execute(`return document.querySelector("[data-queue-not-saved]")?.innerText ?? null`);

function makeFiles(prefix, count, size = 64 * 1024) {
  const dir = scratchDir("full-disk-files");
  const files = {};
  for (let i = 0; i < count; i++) {
    const name = `${prefix}-${String(i).padStart(2, "0")}.pdf`;
    files[name] = randomBytes(size);
    writeFileSync(join(dir, name), files[name]);
  }
  return { files, paths: Object.keys(files).map((name) => join(dir, name)) };
}

async function dropFor(app, paths) {
  const [x, y] = await screenPointOf(app, ZONE);
  await dragFiles(paths, x, y);
  await pickPatient(app, PATIENT);
}

// Writes until the filesystem refuses another byte.
function fill(folder) {
  const fd = openSync(join(folder, "filler"), "w");
  try {
    for (const size of [1 << 20, 64 << 10, 4 << 10, 512, 1]) {
      const chunk = Buffer.alloc(size, 1);
      try {
        for (;;) writeSync(fd, chunk);
      } catch (error) {
        if (error.code !== "ENOSPC") throw error;
      }
    }
  } finally {
    closeSync(fd);
  }
}

function mountSmallDisk(folder) {
  const mounted = spawnSync("mount", ["-t", "tmpfs", "-o", "size=16m,mode=0700", "tmpfs", folder], {
    encoding: "utf8",
  });
  return mounted.status === 0 ? null : (mounted.stderr || mounted.error?.message || "mount failed").trim();
}

test("a full disk: the bar warns at once, the files still go, and a kill loses only what it warned of", async (t) => {
  const dataHome = scratchDir("full-disk");
  const refused = mountSmallDisk(dataHome);
  if (refused) {
    // CI runs as root and must test this; elsewhere a machine may not allow mounting.
    if (process.env.CI === "true") assert.fail(`mounting a tmpfs for the full disk was refused: ${refused}`);
    t.skip(`skipped: this test mounts a small tmpfs as root, and mounting was refused here (${refused})`);
    return;
  }
  const service = await startService({ args: ["--upload-delay", "700"] });
  let app;
  try {
    const api = await serviceClient();
    const patient = await api.patient(PATIENT);
    const known = (await api.files(patient.id)).map((f) => f.id);
    mkdirSync(join(dataHome, "state"), { recursive: true });

    // With room: a row that fails is kept on disk (a file edited after it was dropped, while the one before
    // it is on the wire: one file at a time).
    app = await startApp({ dataHome, preferences: { filesAtOnce: 1 } });
    await signIn(app);
    await app.waitForElement(ZONE);
    const early = makeFiles("early", 2);
    await dropFor(app, early.paths);
    await app.waitFor(async () => (await rows(app))[0]?.[1] === "uploading", { message: "the first upload" });
    appendFileSync(early.paths[1], "a later edit");
    await app.waitFor(async () => (await rows(app)).every(([, s]) => s === "completed" || s === "error"), {
      timeout: 30000,
      message: "the early rows to end",
    });
    assert.equal(await bar(app), null, "no bar while the disk takes every write");

    // The disk fills up; then twelve files are dropped.
    fill(dataHome);
    const full = makeFiles("full", 12);
    await dropFor(app, full.paths);
    const warned = await app.waitFor(() => bar(app), { timeout: 5000, message: "the bar above the queue" });
    assert.match(warned, new RegExp(NOT_SAVED));
    assert.match(warned, new RegExp(AT_RISK.replace(".", "\\.")));
    // The uploads do not need the disk: files are sent and their rows turn green.
    const sentBeforeKill = await app.waitFor(
      async () => {
        const done = (await rows(app)).filter(([n, s]) => n.startsWith("full-") && s === "completed");
        return done.length >= 3 ? done.map(([n]) => n) : null;
      },
      { timeout: 30000, message: "three of the twelve to be sent" },
    );
    assert.ok(await bar(app), "the bar stays for as long as the disk is full");
    // Quit (Ctrl+Q) asks first while such files wait; Escape keeps the app, and the files go on.
    await x11("xdotool", ["mousemove", "0", "0"]);
    await x11("xdotool", ["mousemove", "640", "450"]);
    await app.waitFor(() => app.execute("return document.hasFocus()"), { timeout: 5000, message: "the focus" });
    await x11("xdotool", ["key", "ctrl+q"]);
    await waitFor(() => quitQuestion().then((w) => w.length > 0), { timeout: 10000, message: "Quit to ask first" });
    await x11("xdotool", ["key", "Escape"]);
    await waitFor(() => quitQuestion().then((w) => w.length === 0), { timeout: 10000, message: "the question to go" });
    assert.ok((await rows(app)).length > 0, "the app is still there");
    await app.kill();
    app = null;

    // Started again with the disk still full: the kept row is there, the twelve the bar warned of are not.
    app = await startApp({ dataHome });
    const after = await app.waitFor(
      async () => {
        const r = await rows(app);
        return r.length > 0 ? r : null;
      },
      { message: "the kept rows after the restart" },
    );
    assert.deepEqual(after, [["early-01.pdf", "error"]]);
    assert.match(
      await app.waitFor(() => bar(app), { timeout: 5000, message: "the bar at start" }),
      new RegExp(NOT_SAVED),
    );

    // Room again: the bar goes by itself (the retry every few seconds writes what was held).
    unlinkSync(join(dataHome, "filler"));
    await app.waitFor(async () => (await bar(app)) === null, { timeout: 15000, message: "the bar to go" });

    // Now a kill loses nothing: the run comes back Interrupted and Resume sends the rest, each once.
    const late = makeFiles("late", 6);
    await dropFor(app, late.paths);
    await app.waitFor(
      async () => (await rows(app)).filter(([n, s]) => n.startsWith("late-") && s === "completed").length >= 2,
      { timeout: 30000, message: "two of the six to be sent" },
    );
    await sleep(300);
    await app.kill();
    app = null;
    app = await startApp({ dataHome });
    await app.waitFor(async () => (await rows(app)).some(([, s]) => s === "interrupted"), {
      message: "the interrupted rows after the restart",
    });
    await app.click(await app.waitForElement("button", { text: "Resume" }));
    await app.waitFor(
      async () => {
        // The two sent before the kill are gone from the queue; the rest come back and are sent.
        const r = (await rows(app)).filter(([n]) => n.startsWith("late-"));
        return r.length > 0 && r.every(([, s]) => s === "completed");
      },
      { timeout: 60000, message: "every late file to be sent" },
    );

    const stored = await api.storedSince(patient.id, known);
    const once = (files, names) => Object.fromEntries(names.map((n) => [n, [sha256(files[n])]]));
    const fullStored = Object.keys(stored).filter((n) => n.startsWith("full-"));
    assert.ok(fullStored.length >= sentBeforeKill.length, "every file shown as sent was stored");
    assert.deepEqual(
      stored,
      {
        ...once(early.files, ["early-00.pdf"]),
        ...once(full.files, fullStored),
        ...once(late.files, Object.keys(late.files)),
      },
      "each file stored once; the edited one never",
    );
  } finally {
    await app?.quit();
    await service.stop();
    // Lazily: a process of the app may still hold a file there for a moment.
    spawnSync("umount", ["-l", dataHome]);
    rmSync(dataHome, { recursive: true, force: true });
  }
});
