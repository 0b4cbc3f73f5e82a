// Files dragged in from a file manager (a real GTK drag source moved with xdotool), the way clinic staff
// drop them: several drops in one run on both drop zones, folders with links and hidden files, a big
// tree, and a drop while uploads run. What counts is what the service stored, byte for byte, and for whom.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { chmodSync, mkdirSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import {
  dialogsGone,
  dragFiles,
  DROP_ZONE as ZONE,
  openPatient,
  pickPatient,
  queueSettles,
  rowStatuses,
  scratchDir,
  screenPointOf,
  sha256,
  startSignedIn,
  stopSignedIn,
} from "./harness.mjs";

/** Writes `files` ({ "relative/path": bytes }) under a new scratch folder and returns it. */
function makeFiles(files) {
  const dir = scratchDir("drop");
  for (const [path, bytes] of Object.entries(files)) {
    mkdirSync(join(dir, path, ".."), { recursive: true });
    writeFileSync(join(dir, path), bytes);
  }
  return dir;
}

/** The zone's look once the drop is over: no drag look, not busy. */
const zoneLook = (app) =>
  app.execute(
    `const z = document.querySelector(arguments[0]);
    return { dragActive: z.hasAttribute("data-drag-active"), busy: z.getAttribute("aria-busy") === "true", text: z.innerText.trim() };`,
    ZONE,
  );

describe("given a signed-in user dragging files in from a file manager", () => {
  let started;
  let app;
  let api;
  before(async () => {
    started = await startSignedIn();
    ({ app, api } = started);
  });
  after(() => stopSignedIn(started));

  test("three drops in a row on the Upload area each reach the patient picked for them", async () => {
    const rounds = [
      { patient: "Pieter van der Berg", files: { "area-1.pdf": randomBytes(300 * 1024) } },
      {
        patient: "Anna Maria Smith",
        files: { "area-2.stl": randomBytes(2 * 1024 * 1024), "visit/notes.pdf": randomBytes(1000) },
        drop: ["area-2.stl", "visit"],
      },
      { patient: "Pieter van der Berg", files: { "area-3.dcm": randomBytes(40 * 1024) } },
    ];
    let rows = 0;
    for (const round of rounds) {
      const patient = await api.patient(round.patient);
      const known = (await api.files(patient.id)).map((f) => f.id);
      const dir = makeFiles(round.files);
      const [x, y] = await screenPointOf(app, ZONE);
      await dragFiles(
        (round.drop ?? Object.keys(round.files)).map((p) => join(dir, p)),
        x,
        y,
      );
      await pickPatient(app, round.patient);
      rows += Object.keys(round.files).length;
      assert.ok((await queueSettles(app, rows)).every((s) => s === "completed"));

      const expected = Object.fromEntries(
        Object.entries(round.files).map(([path, bytes]) => [path.split("/").pop(), [sha256(bytes)]]),
      );
      assert.deepEqual(await api.storedSince(patient.id, known), expected);
      const look = await zoneLook(app);
      assert.equal(look.dragActive, false);
      assert.equal(look.busy, false);
      assert.match(look.text, /^Drag & drop files here/);
    }
  });

  test("three drops in a row on an open patient's strip each upload to that patient", async () => {
    const name = "Lucía García López";
    await openPatient(app, name);
    const patient = await api.patient(name);
    await app.click(await app.waitForElement("button", { text: "Clear completed" }));
    for (let round = 1; round <= 3; round++) {
      const known = (await api.files(patient.id)).map((f) => f.id);
      const bytes = randomBytes(100 * 1024 * round);
      const dir = makeFiles({ [`strip-${round}.pdf`]: bytes });
      const [x, y] = await screenPointOf(app, ZONE);
      await dragFiles([join(dir, `strip-${round}.pdf`)], x, y);
      assert.deepEqual(await queueSettles(app, round), Array(round).fill("completed"));
      assert.deepEqual(await api.storedSince(patient.id, known), { [`strip-${round}.pdf`]: [sha256(bytes)] });
      // The strip is back to its resting look: no drag look left on after the drop.
      const look = await zoneLook(app);
      assert.equal(look.dragActive, false);
      assert.equal(look.busy, false);
      assert.equal(look.text, "Drop files or click to upload");
    }
  });

  test("a folder with a link loop, links in and out of it, hidden, empty and unreadable entries sends its own files once, hidden ones left out", async () => {
    const name = "Zoë O'Neill";
    await openPatient(app, name);
    const patient = await api.patient(name);
    const known = (await api.files(patient.id)).map((f) => f.id);
    const files = {
      "visit/photo.png": randomBytes(5000),
      "visit/xrays/pan.dcm": randomBytes(7000),
      "visit/.hidden-note.pdf": randomBytes(300),
      "visit/locked.pdf": randomBytes(400),
      "elsewhere/model.stl": randomBytes(900),
    };
    const dir = makeFiles(files);
    mkdirSync(join(dir, "visit", "empty"));
    symlinkSync("..", join(dir, "visit", "xrays", "loop"));
    symlinkSync("../photo.png", join(dir, "visit", "xrays", "photo-again.png"));
    symlinkSync(join(dir, "elsewhere", "model.stl"), join(dir, "visit", "model.stl"));
    writeFileSync(join(dir, "visit", ".DS_Store"), "clutter");
    chmodSync(join(dir, "visit", "locked.pdf"), 0); // unreadable to anyone but root

    const rowsBefore = (await rowStatuses(app)).length;
    const [x, y] = await screenPointOf(app, ZONE);
    await dragFiles([join(dir, "visit")], x, y);
    // model.stl is a link out of the dropped folder: skipped like an unreadable entry. Hidden names are left
    // out by every walk of a folder.
    const readable = process.getuid() === 0 ? 3 : 2;
    await queueSettles(app, rowsBefore + readable);
    const stored = await api.storedSince(patient.id, known);
    const expected = {
      "photo.png": [sha256(files["visit/photo.png"])],
      "pan.dcm": [sha256(files["visit/xrays/pan.dcm"])],
    };
    if (readable === 3) expected["locked.pdf"] = [sha256(files["visit/locked.pdf"])];
    assert.deepEqual(stored, expected);
  });

  test("a referrer's folder with links out of it sends only the files inside it, to the open patient", async () => {
    const name = "Anna Maria Smith";
    await openPatient(app, name);
    const patient = await api.patient(name);
    const known = (await api.files(patient.id)).map((f) => f.id);
    const others = await Promise.all(
      ["Pieter van der Berg", "Lucía García López"].map(async (n) => {
        const id = (await api.patient(n)).id;
        return { id, known: (await api.files(id)).map((f) => f.id) };
      }),
    );
    const files = {
      "referral/IM0001.pdf": Buffer.concat([Buffer.from("%PDF-1.7\n"), randomBytes(6000)]),
      "referral/scans/report.pdf": randomBytes(3000),
      "home/tax-return.pdf": randomBytes(2000),
      "home/private/diary.pdf": randomBytes(1000),
    };
    const dir = makeFiles(files);
    const referral = join(dir, "referral");
    symlinkSync(join(dir, "home", "tax-return.pdf"), join(referral, "tax-return.pdf"));
    symlinkSync("../home/private", join(referral, "more"));
    symlinkSync("scans/report.pdf", join(referral, "latest.pdf"));

    // The page's view of the drop: the files it got, and what the host reads of IM0001.pdf through the bridge
    // (its DICOM facts: none, it is no DICOM file), asked at once (its grant goes when the upload is done); no
    // address serves a file.
    await app.execute(`
      window.__referral = new Promise((resolve) => document.addEventListener("drop", (e) => {
        const files = [...e.dataTransfer.files];
        const grant = files.find((f) => f.name === "IM0001.pdf")?.tarnwickGrant;
        const b = window.__TARNWICK__;
        const json = new TextEncoder().encode(JSON.stringify({ ids: [grant] }));
        const body = new Uint8Array(4 + json.length);
        new DataView(body.buffer).setUint32(0, json.length);
        body.set(json, 4);
        const head = fetch(b.commandBase + encodeURIComponent("plugin:file_grants|dicom_facts"),
          { method: "POST", headers: { "X-Tarnwick-Key": b.key }, body })
          .then((r) => r.json());
        const whole = fetch(b.commandBase.replace(/__cmd\\/$/, "__grant/") + grant,
          { method: "POST", headers: { "X-Tarnwick-Key": b.key } }).then((r) => r.headers.get("content-type"));
        Promise.all([head, whole]).then(([head, whole]) =>
          resolve({ names: files.map((f) => f.webkitRelativePath || f.name).sort(), head, whole }));
      }, { capture: true, once: true }));`);
    const rowsBefore = (await rowStatuses(app)).length;
    const [x, y] = await screenPointOf(app, ZONE);
    await dragFiles([referral], x, y);
    assert.deepEqual((await queueSettles(app, rowsBefore + 2)).slice(rowsBefore), ["completed", "completed"]);

    const seen = await app.run("return await window.__referral;");
    // One of the two ways to report.pdf is taken, whichever the folder's listing gives first.
    assert.equal(seen.names.length, 2);
    assert.equal(seen.names[0], "referral/IM0001.pdf");
    assert.match(seen.names[1], /^referral\/(latest|scans\/report)\.pdf$/);
    assert.deepEqual(seen.head, [{ kind: "not-dicom" }]);
    // The old address of granted files is any other address now: it gets the interface's page.
    assert.match(seen.whole, /^text\/html/);

    const stored = await api.storedSince(patient.id, known);
    const insideName = seen.names[1].split("/").pop();
    assert.deepEqual(stored, {
      "IM0001.pdf": [sha256(files["referral/IM0001.pdf"])],
      [insideName]: [sha256(files["referral/scans/report.pdf"])],
    });
    for (const other of others) assert.deepEqual(await api.storedSince(other.id, other.known), {});
  });

  test("the window keeps answering while a folder of 5,000 files is read, and the page gets all of them", async () => {
    await dialogsGone(app);
    await app.click(await app.waitForElement('[role="tab"]', { text: "Upload" }));
    const files = {};
    for (let folder = 0; folder < 50; folder++) {
      for (let file = 0; file < 100; file++) files[`big/f${folder}/n${file}.pdf`] = "%PDF";
    }
    const dir = makeFiles(files);
    await app.execute(`
      window.__walk = { started: false, dropped: 0 };
      window.addEventListener("tarnwick-drop-start", () => { window.__walk.started = true; });
      document.addEventListener("drop", (e) => { window.__walk.dropped = e.dataTransfer.files.length; }, true);`);
    const [x, y] = await screenPointOf(app, ZONE);
    const dragging = dragFiles([join(dir, "big")], x, y);
    let slowest = 0;
    let walk;
    const deadline = Date.now() + 60000;
    do {
      const asked = Date.now();
      walk = await app.execute("return window.__walk");
      slowest = Math.max(slowest, Date.now() - asked);
    } while (walk.dropped === 0 && Date.now() < deadline);
    await dragging;
    assert.equal(walk.started, true);
    assert.equal(walk.dropped, 5000);
    assert.ok(slowest < 2000, `a WebDriver call took ${slowest} ms while the folder was read`);
    // The picker holds the 5,000 files; dismissing it queues nothing.
    await app.type(await app.waitForElement('input[placeholder="Search patients..."]'), "\uE00C");
    await app.waitFor(async () => (await app.findAll('[role="dialog"]')).length === 0, {
      message: "the picker to close",
    });
  });
});

describe("given a run of uploads to a slow service", () => {
  let started;
  let app;
  let api;
  before(async () => {
    started = await startSignedIn({ serviceArgs: ["--upload-delay", "1500"] });
    ({ app, api } = started);
  });
  after(() => stopSignedIn(started));

  test("a drop while files upload is refused cleanly: nothing queued, no navigation, no stuck look", async () => {
    const name = "Pieter van der Berg";
    const patient = await api.patient(name);
    const known = (await api.files(patient.id)).map((f) => f.id);
    const first = makeFiles({ "run-1.pdf": randomBytes(1000), "run-2.pdf": randomBytes(1000) });
    const [x, y] = await screenPointOf(app, ZONE);
    await dragFiles([join(first, "run-1.pdf"), join(first, "run-2.pdf")], x, y);
    await pickPatient(app, name);
    await app.waitFor(async () => (await rowStatuses(app)).includes("uploading"), { message: "the run to start" });
    const url = await app.url();

    const late = makeFiles({ "late.pdf": randomBytes(1000) });
    await dragFiles([join(late, "late.pdf")], x, y);
    assert.deepEqual(await queueSettles(app, 2), ["completed", "completed"]);
    assert.equal(await app.url(), url);
    assert.equal((await app.findAll('[role="dialog"]')).length, 0);
    assert.deepEqual(Object.keys(await api.storedSince(patient.id, known)).sort(), ["run-1.pdf", "run-2.pdf"]);
    const look = await zoneLook(app);
    assert.equal(look.dragActive, false);
    assert.equal(look.busy, false);
  });
});
