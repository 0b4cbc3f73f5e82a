// A file on a network share that stops answering holds nothing else. Opens and reads of one file name are held
// by the automation build's stall seam (TARNWICK_TEST_STALL_READS, ..._WALK, ..._RELEASE), as a hung mount
// would hold them: while that file's upload waits, requests through the host's bridge and the window answer;
// the row completes once the file answers again, or fails with the reason after the stall limit (shortened
// here); a dropped folder that cannot be read is refused after the limit, and later drops are taken.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import {
  dragFiles,
  DROP_ZONE as ZONE,
  pickPatient,
  queueSettles,
  scratchDir,
  screenPointOf,
  serviceClient,
  serviceOrigin,
  sha256,
  signIn,
  startApp,
  startService,
} from "./harness.mjs";

const PATIENT = "Pieter van der Berg";

const rows = (app) =>
  app.execute(`return [...document.querySelectorAll("li[data-status]")].map((row) => [
    row.querySelector("p").textContent, row.dataset.status, row.innerText])`);

function makeFiles(names, size) {
  const dir = scratchDir("stall");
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

describe("given a file on a share that stops answering", () => {
  const scratch = scratchDir("stall");
  const release = join(scratch, "release");
  let service;
  let api;
  let app;
  before(async () => {
    service = await startService();
    api = await serviceClient();
    app = await startApp({
      env: {
        TARNWICK_TEST_STALL_READS: "stalled.pdf",
        TARNWICK_TEST_STALL_WALK: "stuck-folder",
        TARNWICK_TEST_STALL_RELEASE: release,
        TARNWICK_TEST_STALL_LIMIT_MS: "15000",
      },
    });
    await signIn(app);
    await app.waitForElement(ZONE);
  });
  after(async () => {
    writeFileSync(release, "");
    await app?.quit();
    await service?.stop();
  });

  // One listing request through the host's HTTP bridge, as the History tab makes it; its time in the page.
  const listing = () =>
    app.run(
      `const b = window.__TARNWICK__;
       const call = async (name, callArgs) => {
         const json = new TextEncoder().encode(JSON.stringify(callArgs));
         const body = new Uint8Array(4 + json.length);
         new DataView(body.buffer).setUint32(0, json.length);
         body.set(json, 4);
         const r = await fetch(b.commandBase + encodeURIComponent(name), { method: "POST", headers: { "X-Tarnwick-Key": b.key }, body });
         const type = r.headers.get("Content-Type") ?? "";
         const value = type.startsWith("application/octet-stream") ? new Uint8Array(await r.arrayBuffer()) : await r.json();
         if (!r.ok) throw new Error(JSON.stringify(value));
         return value;
       };
       const started = performance.now();
       const rid = await call("plugin:http|fetch", { clientConfig: { method: "GET", url: args[0] + "/api/files?limit=20&page=1", headers: [], data: null } });
       const head = await call("plugin:http|fetch_send", { rid });
       let bytes = 0;
       for (;;) {
         const chunk = await call("plugin:http|fetch_read_body", { rid: head.rid });
         if (chunk[chunk.length - 1] === 1) break;
         bytes += chunk.length - 1;
       }
       // The grants module's check as well: a hanging file must not hold it either.
       const checked = await call("plugin:file_grants|check", { ids: ["not-a-grant"] });
       return { status: head.status, bytes, checked, ms: performance.now() - started };`,
      serviceOrigin,
    );

  test("other requests and the window answer while its upload waits, and the row completes once it answers", async () => {
    const patient = await api.patient(PATIENT);
    const known = (await api.files(patient.id)).map((f) => f.id);
    const { files, paths } = makeFiles(["stalled.pdf"], 200 * 1024);
    await dropFor(app, paths, PATIENT);
    await app.waitFor(async () => (await rows(app))[0]?.[1] === "uploading", {
      message: "the upload to wait on its file",
    });

    let slowestBridge = 0;
    let slowestDriver = 0;
    const until = performance.now() + 6000;
    while (performance.now() < until) {
      const answer = await listing();
      assert.equal(answer.status, 200);
      assert.ok(answer.bytes > 0);
      assert.deepEqual(answer.checked, { "not-a-grant": "Unknown file grant" });
      slowestBridge = Math.max(slowestBridge, answer.ms);
      const started = performance.now();
      assert.equal(await app.execute("return document.title"), "Tarnwick Uploader");
      slowestDriver = Math.max(slowestDriver, performance.now() - started);
    }
    console.log(
      `while a file stalled: slowest listing through the bridge ${Math.round(slowestBridge)} ms, slowest WebDriver call ${Math.round(slowestDriver)} ms`,
    );
    assert.ok(slowestBridge < 2000, `a listing took ${slowestBridge} ms`);
    assert.ok(slowestDriver < 2000, `a WebDriver call took ${slowestDriver} ms`);
    assert.equal((await rows(app))[0][1], "uploading");

    writeFileSync(release, "");
    assert.deepEqual(await queueSettles(app, 1), ["completed"]);
    assert.deepEqual(await api.storedSince(patient.id, known), { "stalled.pdf": [sha256(files["stalled.pdf"])] });
  });

  test("a file that makes no progress for the stall limit fails its row with the reason, and nothing is stored", async () => {
    rmSync(release, { force: true });
    const patient = await api.patient(PATIENT);
    const known = (await api.files(patient.id)).map((f) => f.id);
    // Not the size of the one stored above: that would ask first whether to send it again.
    const { paths } = makeFiles(["stalled.pdf"], 150 * 1024);
    const rowsBefore = (await rows(app)).length;
    await dropFor(app, paths, PATIENT);
    const failed = await app.waitFor(
      async () => {
        const r = await rows(app);
        return r.length === rowsBefore + 1 && r.at(-1)[1] === "error" ? r.at(-1) : null;
      },
      { timeout: 40000, interval: 250, message: "the row to fail" },
    );
    assert.match(failed[2], /File could not be read/);
    writeFileSync(release, "");
    await sleep(1000);
    assert.deepEqual(await api.storedSince(patient.id, known), {});
  });

  test("a dropped folder that cannot be read is refused after the stall limit, and later drops work", async () => {
    rmSync(release, { force: true });
    const dir = scratchDir("stall-walk");
    mkdirSync(join(dir, "stuck-folder"), { recursive: true });
    writeFileSync(join(dir, "stuck-folder", "inside.pdf"), randomBytes(1000));
    const [x, y] = await screenPointOf(app, ZONE);
    const dropped = await dragFiles([join(dir, "stuck-folder")], x, y);
    const refusal = "Nothing was added: the folder could not be read.";
    await app.waitFor(
      () => app.execute(`return document.querySelector(arguments[0]).innerText.includes(arguments[1])`, ZONE, refusal),
      {
        timeout: 40000,
        message: "the refusal",
      },
    );
    console.log(`the stuck folder was refused ${Math.round(performance.now() - dropped)} ms after the drop`);
    assert.equal(
      await app.execute(`return document.querySelector(arguments[0]).getAttribute("aria-busy") === "true"`, ZONE),
      false,
    );

    // The walk is still stuck in the system; a new drop is taken all the same.
    const patient = await api.patient(PATIENT);
    const known = (await api.files(patient.id)).map((f) => f.id);
    const { files, paths } = makeFiles(["after-stuck.pdf"], 10 * 1024);
    const rowsBefore = (await rows(app)).length;
    await dropFor(app, paths, PATIENT);
    await queueSettles(app, rowsBefore + 1);
    assert.deepEqual(await api.storedSince(patient.id, known), {
      "after-stuck.pdf": [sha256(files["after-stuck.pdf"])],
    });
    // When the stuck walk finally returns, its files are not delivered to the page.
    writeFileSync(release, "");
    await sleep(1500);
    assert.equal((await rows(app)).length, rowsBefore + 1);
  });
});
