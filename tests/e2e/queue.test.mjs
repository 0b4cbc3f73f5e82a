// The upload queue against a slow demo service with files dragged in from disk: the app killed in the
// middle of a run and started again resumes and stores every file exactly once; a file changed after it
// was dropped is refused; a grant the page makes up is never honoured.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { appendFileSync, mkdirSync, writeFileSync } from "node:fs";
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
  serviceOrigin,
  sha256,
  signIn,
  startApp,
  startService,
  waitFor,
} from "./harness.mjs";

const PATIENT = "Pieter van der Berg";

const rows = (app) =>
  app.execute(`return [...document.querySelectorAll("li[data-status]")].map((row) => [
    row.querySelector("p").textContent, row.dataset.status, row.innerText])`);

async function dropFor(app, paths, patient) {
  const [x, y] = await screenPointOf(app, ZONE);
  await dragFiles(paths, x, y);
  await pickPatient(app, patient);
}

function makeFiles(names, size) {
  const dir = scratchDir("queue");
  mkdirSync(dir, { recursive: true });
  const files = {};
  for (const name of names) {
    files[name] = randomBytes(size);
    writeFileSync(join(dir, name), files[name]);
  }
  return { dir, files, paths: names.map((name) => join(dir, name)) };
}

describe("given a slow service", () => {
  let service;
  let api;
  before(async () => {
    service = await startService({ args: ["--upload-delay", "2500"] });
    api = await serviceClient();
  });
  after(() => service?.stop());

  // One file at a time here, so that a run has a file stored, one on the wire and some waiting; several at
  // once are parallel.test.mjs's.
  test("a run killed half way comes back Interrupted, and Resume stores every file exactly once", async () => {
    const dataHome = scratchDir("app-data");
    let app = await startApp({ dataHome, preferences: { filesAtOnce: 1 } });
    const patient = await api.patient(PATIENT);
    const known = (await api.files(patient.id)).map((f) => f.id);
    const { files, paths } = makeFiles(["k1.pdf", "k2.pdf", "k3.pdf", "k4.pdf"], 200 * 1024);
    try {
      await signIn(app);
      await app.waitForElement(ZONE);
      await dropFor(app, paths, PATIENT);
      // The first is stored and the second is on its way: the service holds its body for a while.
      await app.waitFor(
        async () => {
          const r = await rows(app);
          return r[0]?.[1] === "completed" && r[1]?.[1] === "uploading";
        },
        { timeout: 30000, message: "the second upload to be under way" },
      );
      // A row shows "uploading" as soon as it is written to disk as in flight; its bytes go out right
      // after that, and the service then holds them for 2.5 s.
      await sleep(1000);
    } finally {
      await app.kill();
    }

    // The service stores the second file although its answer never reached the app.
    await waitFor(async () => Object.keys(await api.storedSince(patient.id, known)).length === 2, {
      message: "the service to store the file in flight",
    });
    app = await startApp({ dataHome });
    try {
      const restored = await app.waitFor(
        async () => {
          const r = await rows(app);
          return r.length === 3 ? r : null;
        },
        { message: "the interrupted rows after the restart" },
      );
      assert.deepEqual(
        restored.map(([name, status]) => [name, status]),
        [
          ["k2.pdf", "interrupted"],
          ["k3.pdf", "interrupted"],
          ["k4.pdf", "interrupted"],
        ],
      );
      assert.match(restored[0][2], /Interrupted/);
      await app.click(await app.waitForElement("button", { text: "Resume" }));
      await app.waitFor(async () => (await rows(app)).every(([, status]) => status === "completed"), {
        timeout: 60000,
        message: "the resumed rows to complete",
      });
      const stored = await api.storedSince(patient.id, known);
      assert.deepEqual(stored, Object.fromEntries(Object.entries(files).map(([n, b]) => [n, [sha256(b)]])));
    } finally {
      await app.quit();
    }
  });

  test("a file changed after it was dropped fails its row and is not sent", async () => {
    // The edit is made while the first file is on the wire and the second waits behind it.
    const app = await startApp({ preferences: { filesAtOnce: 1 } });
    const patient = await api.patient(PATIENT);
    const known = (await api.files(patient.id)).map((f) => f.id);
    const { files, paths } = makeFiles(["first.pdf", "edited.pdf"], 10 * 1024);
    try {
      await signIn(app);
      await app.waitForElement(ZONE);
      await dropFor(app, paths, PATIENT);
      await app.waitFor(async () => (await rows(app))[0]?.[1] === "uploading", { message: "the first upload" });
      appendFileSync(paths[1], "a later edit");
      const ended = await app.waitFor(
        async () => {
          const r = await rows(app);
          return r.every(([, status]) => status === "completed" || status === "error") ? r : null;
        },
        { timeout: 30000, message: "both rows to end" },
      );
      assert.deepEqual(
        ended.map(([name, status]) => [name, status]),
        [
          ["first.pdf", "completed"],
          ["edited.pdf", "error"],
        ],
      );
      assert.match(ended[1][2], /File changed since it was added/);
      assert.deepEqual(await api.storedSince(patient.id, known), { "first.pdf": [sha256(files["first.pdf"])] });
    } finally {
      await app.quit();
    }
  });

  test("a grant the page makes up is refused by the upload and by the file reader", async () => {
    const app = await startApp();
    try {
      const before = (await api.files((await api.patient(PATIENT)).id)).length;
      const forged = await app.run(
        `
        const b = window.__TARNWICK__;
        const call = async (name, args) => {
          const json = new TextEncoder().encode(JSON.stringify(args));
          const body = new Uint8Array(4 + json.length + 6);
          new DataView(body.buffer).setUint32(0, json.length);
          body.set(json, 4);
          body.set(new TextEncoder().encode("--x--\\n"), 4 + json.length);
          const r = await fetch(b.commandBase + encodeURIComponent(name), {
            method: "POST", headers: { "X-Tarnwick-Key": b.key, "X-Tarnwick-Payload": "1" }, body });
          return [r.ok, await r.json()];
        };
        const out = {};
        for (const grant of ["0123456789abcdef0123456789abcdef", "/etc/passwd", "../x"]) {
          const [, rid] = await call("plugin:http|fetch", { clientConfig: {
            method: "POST", url: args[0] + "/api/files/upload", headers: [], data: null, fileBody: { grant, at: 0 } } });
          out[grant] = (await call("plugin:http|fetch_send", { rid }))[1];
        }
        const json = new TextEncoder().encode(JSON.stringify({ ids: ["0123456789abcdef0123456789abcdef"] }));
        const body = new Uint8Array(4 + json.length);
        new DataView(body.buffer).setUint32(0, json.length);
        body.set(json, 4);
        out.read = await (await fetch(b.commandBase + encodeURIComponent("plugin:file_grants|dicom_facts"),
          { method: "POST", headers: { "X-Tarnwick-Key": b.key }, body })).json();
        // No address serves a granted file to the page.
        const whole = await fetch("tarnwick://localhost/__grant/0123456789abcdef0123456789abcdef",
          { method: "POST", headers: { "X-Tarnwick-Key": b.key } });
        out.whole = whole.headers.get("content-type").split(";")[0];
        return out;`,
        serviceOrigin,
      );
      assert.deepEqual(forged, {
        "0123456789abcdef0123456789abcdef": "Unknown file grant",
        "/etc/passwd": "Unknown file grant",
        "../x": "Unknown file grant",
        read: [{ kind: "unreadable", error: "Unknown file grant" }],
        whole: "text/html",
      });
      assert.equal((await api.files((await api.patient(PATIENT)).id)).length, before);
    } finally {
      await app.quit();
    }
  });
});
