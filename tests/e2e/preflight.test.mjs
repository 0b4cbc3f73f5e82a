// The checks before an upload, with files dragged in from a file manager: a DICOM file that names another
// patient is held back unless the user says otherwise, DICOM files naming the chosen patient go up without a
// question (also when their header is longer than the first read, or the file is cut short and cannot be
// read), and a file the patient already has is asked about. What counts is what the service stored.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, test } from "node:test";
import {
  assertDialogAccessible,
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
import { dicomElement as element, dicomPreamble } from "./dicom.mjs";

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/**
 * A DICOM Part 10 file (explicit VR little endian) naming a patient: preamble, "DICM", the group 0002 meta
 * header, then (0008,0005), (0010,0010), (0010,0020); `filler` bytes of a private element before the patient
 * push the header past the first read, `pixels` bytes of pixel data follow it.
 */
function dicomFile({ charset, patientName, patientId, filler = 0, pixels = 0 }) {
  const text = (value) => Buffer.from(value, charset === "ISO_IR 100" ? "latin1" : "utf8");
  return Buffer.concat([
    dicomPreamble("1.2.840.10008.5.1.4.1.1.7", "2.25.1618033988749894848204586834365"),
    ...(charset ? [element(0x0008, 0x0005, "CS", text(charset), 0x20)] : []),
    element(0x0008, 0x0060, "CS", text("IO"), 0x20),
    ...(filler ? [element(0x0009, 0x1001, "OB", Buffer.alloc(filler, 0x41))] : []),
    element(0x0010, 0x0010, "PN", text(patientName), 0x20),
    ...(patientId ? [element(0x0010, 0x0020, "LO", text(patientId), 0x20)] : []),
    ...(pixels ? [element(0x7fe0, 0x0010, "OW", randomBytes(pixels))] : []),
  ]);
}

function makeFiles(files) {
  const dir = scratchDir("preflight");
  for (const [name, bytes] of Object.entries(files)) {
    mkdirSync(join(dir, name, ".."), { recursive: true });
    writeFileSync(join(dir, name), bytes);
  }
  return dir;
}

const hashes = (files) => Object.fromEntries(Object.entries(files).map(([name, bytes]) => [name, [sha256(bytes)]]));

// Clicks land where an element is drawn: a dialog still zooming in takes them elsewhere.
const animationsEnd = (app) =>
  app.waitFor(() => app.execute("return document.getAnimations().length === 0"), { message: "the animations to end" });

/** Waits for the dialog titled `title` to have opened; answers its text and the focused button's. */
async function dialogTitled(app, title) {
  await app.waitForElement('[role="dialog"] h2', { text: title });
  await animationsEnd(app);
  return app.execute(`const dialog = document.querySelector('[role="dialog"]');
    return { text: dialog.innerText, focused: document.activeElement.textContent };`);
}

async function clickInDialog(app, label) {
  await app.click(await app.waitForElement('[role="dialog"] button', { text: label }));
}

// Every dialog title shown from now on, to show that a run started without a question.
const recordDialogs = (app) =>
  app.execute(`window.__dialogTitles = [];
    new MutationObserver(() => {
      for (const title of document.querySelectorAll('[role="dialog"] h2'))
        if (!window.__dialogTitles.includes(title.textContent)) window.__dialogTitles.push(title.textContent);
    }).observe(document.body, { subtree: true, childList: true });`);

describe("given a signed-in user dragging files in from a file manager", () => {
  let started;
  let app;
  let api;
  before(async () => {
    started = await startSignedIn();
    ({ app, api } = started);
  });
  after(() => stopSignedIn(started));

  test("DICOM files for SMITH^ANNA dropped for Olivia Smith show the warning, and Cancel sends nothing", async () => {
    const patient = await api.patient("Olivia Smith");
    const known = (await api.files(patient.id)).map((f) => f.id);
    const dir = makeFiles({
      "smith-anna.dcm": dicomFile({ patientName: "SMITH^ANNA", patientId: "TW-10148", pixels: 300 * 1024 }),
      // in a folder, with a header longer than the first 64 KiB read
      "series/smith-anna-2.dcm": dicomFile({ charset: "ISO_IR 192", patientName: "SMITH^ANNA", filler: 100 * 1024 }),
    });
    const [x, y] = await screenPointOf(app, ZONE);
    await dragFiles([join(dir, "smith-anna.dcm"), join(dir, "series")], x, y);
    await pickPatient(app, "Olivia Smith");

    const dialog = await dialogTitled(app, "DICOM files name another patient");
    await assertDialogAccessible(app, "the DICOM patient warning");
    assert.match(dialog.text, /Uploading for Olivia Smith \(ID TW-10000\), but these files name someone else/);
    assert.match(
      dialog.text,
      /smith-anna\.dcm\s+In the file: SMITH, ANNA · ID TW-10148\s+smith-anna-2\.dcm\s+In the file: SMITH, ANNA\s/,
    );
    assert.equal(dialog.focused, "Cancel");
    await clickInDialog(app, "Cancel");
    await dialogsGone(app);
    // A run would have queued its rows at once; give a stray one time to show before looking.
    await sleep(1000);
    assert.deepEqual(await rowStatuses(app), []);
    assert.deepEqual(await api.storedSince(patient.id, known), {});
  });

  test("DICOM files naming the chosen patient go up with no question, and so does one cut short", async () => {
    const patient = await api.patient("Lucía García López");
    const known = (await api.files(patient.id)).map((f) => f.id);
    const cut = dicomFile({ patientName: "SMITH^ANNA", patientId: "TW-10148" });
    const files = {
      // Latin-1 name, the id she has, pixel data behind the header
      "lucia-latin1.dcm": dicomFile({
        charset: "ISO_IR 100",
        patientName: "GARCÍA LÓPEZ^LUCÍA",
        patientId: "TW-10703",
        pixels: 200 * 1024,
      }),
      // UTF-8 name in the other order, the header longer than the first 64 KiB read
      "series/lucia-utf8.dcm": dicomFile({
        charset: "ISO_IR 192",
        patientName: "Lucía García López",
        filler: 100 * 1024,
      }),
      // another patient's file, cut inside the name: it cannot be read, so it goes up unchecked
      "truncated.dcm": cut.subarray(0, cut.indexOf("SMITH^ANNA") + 4),
    };
    const dir = makeFiles(files);
    await recordDialogs(app);
    const [x, y] = await screenPointOf(app, ZONE);
    await dragFiles([join(dir, "lucia-latin1.dcm"), join(dir, "series"), join(dir, "truncated.dcm")], x, y);
    await pickPatient(app, "Lucía García López");
    assert.deepEqual(await queueSettles(app, 3), ["completed", "completed", "completed"]);
    assert.deepEqual(await app.execute("return window.__dialogTitles"), ["Select Patient"]);
    assert.deepEqual(
      await api.storedSince(patient.id, known),
      hashes({
        "lucia-latin1.dcm": files["lucia-latin1.dcm"],
        "lucia-utf8.dcm": files["series/lucia-utf8.dcm"],
        "truncated.dcm": files["truncated.dcm"],
      }),
    );
  });

  test("a file dropped twice on a patient's strip is asked about, and Skip duplicates sends only the new file", async () => {
    const name = "Pieter van der Berg";
    await openPatient(app, name);
    await app.click(await app.waitForElement("button", { text: "Clear completed" }));
    const patient = await api.patient(name);
    const known = (await api.files(patient.id)).map((f) => f.id);
    const files = { "twice.pdf": randomBytes(3000), "once.png": randomBytes(2000), "new.pdf": randomBytes(1000) };
    const dir = makeFiles(files);

    const [x, y] = await screenPointOf(app, ZONE);
    await dragFiles([join(dir, "twice.pdf"), join(dir, "once.png")], x, y);
    await queueSettles(app, 2);
    await dragFiles([join(dir, "twice.pdf"), join(dir, "new.pdf")], x, y);
    const dialog = await dialogTitled(app, "Already uploaded");
    await assertDialogAccessible(app, "the duplicates question");
    const today = new Date();
    assert.match(dialog.text, /Pieter van der Berg already has this file\./);
    assert.ok(
      dialog.text.includes(
        `twice.pdf, already uploaded ${today.getDate()} ${MONTHS[today.getMonth()]} ${today.getFullYear()}`,
      ),
      dialog.text,
    );
    assert.equal(dialog.focused, "Skip duplicates");
    await clickInDialog(app, "Skip duplicates");
    assert.deepEqual(await queueSettles(app, 3), ["completed", "completed", "completed"]);
    assert.deepEqual(await api.storedSince(patient.id, known), hashes(files));
  });
});
