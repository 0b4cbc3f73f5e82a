// Several files on the wire at once, against a slow demo service with files dragged in from disk: never more
// on the wire than the preference allows, a kill with several on the wire that Resume recovers with each
// file stored once, and a pause in the middle of a big file that sends nothing more until Resume, stores
// nothing partial, and stores every file once afterwards. The service counts what it sees of the uploads
// (GET /demo/uploads), so what the app does on the wire is checked from outside it.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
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
} from "./harness.mjs";

const PATIENT = "Pieter van der Berg";

function makeFiles(prefix, names, size) {
  const dir = scratchDir(prefix);
  mkdirSync(dir, { recursive: true });
  const files = {};
  for (const name of names) {
    files[name] = randomBytes(typeof size === "function" ? size(name) : size);
    writeFileSync(join(dir, name), files[name]);
  }
  return { files, paths: names.map((name) => join(dir, name)) };
}

const storedOnce = (files) => Object.fromEntries(Object.entries(files).map(([n, b]) => [n, [sha256(b)]]));

async function dropFor(app, paths, patient) {
  const [x, y] = await screenPointOf(app, ZONE);
  await dragFiles(paths, x, y);
  await pickPatient(app, patient);
}

// The rows drawn (the panel draws only those in view) as [name, status, text].
const rows = (app) =>
  app.execute(`return [...document.querySelectorAll("li[data-status]")].map((row) => [
    row.querySelector("p").textContent, row.dataset.status, row.innerText])`);

async function startSignedInApp(options) {
  const app = await startApp(options);
  await signIn(app);
  await app.waitForElement(ZONE);
  return app;
}

describe("given three files sent at once and a service that holds each upload for a while", () => {
  let service;
  let api;
  before(async () => {
    service = await startService({ args: ["--upload-delay", "400"] });
    api = await serviceClient();
  });
  after(() => service?.stop());

  test("30 files dropped go three at a time, never more, and each is stored once", async () => {
    const app = await startSignedInApp({ preferences: { filesAtOnce: 3 } });
    const patient = await api.patient(PATIENT);
    const known = (await api.files(patient.id)).map((f) => f.id);
    const names = Array.from({ length: 30 }, (_, i) => `p${String(i).padStart(2, "0")}.pdf`);
    const { files, paths } = makeFiles("parallel", names, 20 * 1024);
    try {
      const before = await api.uploadsSeen();
      await dropFor(app, paths, PATIENT);
      await waitFor(async () => Object.keys(await api.storedSince(patient.id, known)).length === 30, {
        timeout: 60000,
        message: "the 30 files stored",
      });
      const seen = await api.uploadsSeen();
      assert.equal(seen.mostInFlight, 3, "three uploads on the wire together, never more");
      assert.equal(seen.begun - before.begun, 30, "each file sent once");
      assert.deepEqual(await api.storedSince(patient.id, known), storedOnce(files));
    } finally {
      await app.quit();
    }
  });
});

describe("given three files sent at once and a slow service", () => {
  let service;
  let api;
  before(async () => {
    service = await startService({ args: ["--upload-delay", "2500"] });
    api = await serviceClient();
  });
  after(() => service?.stop());

  test("the app killed with three on the wire comes back Interrupted, and Resume stores every file once", async () => {
    const dataHome = scratchDir("app-data");
    let app = await startSignedInApp({ dataHome, preferences: { filesAtOnce: 3 } });
    const patient = await api.patient(PATIENT);
    const known = (await api.files(patient.id)).map((f) => f.id);
    const names = Array.from({ length: 9 }, (_, i) => `k${i}.pdf`);
    const { files, paths } = makeFiles("parallel-kill", names, 100 * 1024);
    try {
      await dropFor(app, paths, PATIENT);
      // Three bodies arrived and are held by the service: the app has three on the wire.
      await waitFor(async () => (await api.uploadsSeen()).inFlight === 3, {
        timeout: 30000,
        message: "three uploads on the wire",
      });
      await sleep(300);
    } finally {
      await app.kill();
    }
    // The service stores the three held uploads although their answers never reach the app.
    await waitFor(async () => (await api.uploadsSeen()).inFlight === 0, { message: "the held uploads to end" });
    const storedBeforeRestart = Object.keys(await api.storedSince(patient.id, known)).length;
    assert.ok(storedBeforeRestart >= 3, `${storedBeforeRestart} stored before the restart`);

    app = await startApp({ dataHome });
    try {
      await app.waitFor(async () => (await rows(app)).some(([, status]) => status === "interrupted"), {
        message: "the interrupted rows after the restart",
      });
      await app.click(await app.waitForElement("button", { text: "Resume" }));
      await waitFor(async () => Object.keys(await api.storedSince(patient.id, known)).length === 9, {
        timeout: 60000,
        message: "every file stored",
      });
      await app.waitFor(async () => (await rows(app)).every(([, status]) => status === "completed"), {
        timeout: 30000,
        message: "the resumed rows to complete",
      });
      assert.deepEqual(await api.storedSince(patient.id, known), storedOnce(files));
      assert.ok((await api.uploadsSeen()).mostInFlight <= 3);
    } finally {
      await app.quit();
    }
  });
});

describe("given a link that takes a big file several seconds", () => {
  let service;
  let api;
  before(async () => {
    // 4 MiB/s: a 16 MiB file is on the wire for about four seconds, more than the sockets between hold.
    service = await startService({ args: ["--upload-rate", "4096"] });
    api = await serviceClient();
  });
  after(() => service?.stop());

  test("a pause mid-file sends nothing more and stores nothing partial; after Resume each file is stored once", async () => {
    const app = await startSignedInApp({ preferences: { filesAtOnce: 1 } });
    const patient = await api.patient(PATIENT);
    const known = (await api.files(patient.id)).map((f) => f.id);
    const { files, paths } = makeFiles("parallel-pause", ["big.pdf", "after-1.pdf", "after-2.pdf"], (name) =>
      name === "big.pdf" ? 16 * 1024 * 1024 : 30 * 1024,
    );
    const late = makeFiles("parallel-late", ["late.pdf"], 30 * 1024);
    try {
      const start = await api.uploadsSeen();
      await dropFor(app, paths, PATIENT);
      await waitFor(async () => (await api.uploadsSeen()).bodyBytes - start.bodyBytes >= 2 * 1024 * 1024, {
        timeout: 30000,
        message: "the big file under way",
      });
      await app.click(await app.waitForElement("button", { text: "Pause uploads" }));
      await app.waitForElement("button", { text: "Resume uploads" });
      // The cut connection ends at the service once it has read what was already on its way.
      await waitFor(async () => (await api.uploadsSeen()).inFlight === 0, {
        timeout: 20000,
        message: "the cut upload to end at the service",
      });
      const paused = await api.uploadsSeen();
      assert.ok(paused.bodyBytes - start.bodyBytes < 16 * 1024 * 1024, "cut off before its whole body went");
      const shown = await app.waitFor(
        async () => {
          const r = await rows(app);
          return r.length === 3 && r.every(([, status]) => status === "pending") ? r : null;
        },
        { message: "every row waiting" },
      );
      for (const [name, , text] of shown) assert.match(text, /Paused/, name);

      // While paused no row is uploading: the drop zone takes files, which wait too.
      await dropFor(app, late.paths, PATIENT);
      await app.waitFor(async () => (await rows(app)).length === 4, { message: "the late drop queued" });
      await sleep(2000);
      const still = await api.uploadsSeen();
      assert.deepEqual(
        [still.begun, still.bodyBytes, still.inFlight],
        [paused.begun, paused.bodyBytes, 0],
        "nothing sent while paused",
      );
      assert.deepEqual(await api.storedSince(patient.id, known), {}, "nothing partial stored");

      await app.click(await app.waitForElement("button", { text: "Resume uploads" }));
      await waitFor(async () => Object.keys(await api.storedSince(patient.id, known)).length === 4, {
        timeout: 60000,
        message: "every file stored",
      });
      assert.deepEqual(await api.storedSince(patient.id, known), storedOnce({ ...files, ...late.files }));
      // The big file went again from its start, and each of the others once.
      assert.equal((await api.uploadsSeen()).begun - start.begun, 5);
    } finally {
      await app.quit();
    }
  });
});
