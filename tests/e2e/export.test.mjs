// Scanner exports dragged in from a file manager as clinics get them: a CBCT export in the standard media
// layout (DICOMDIR beside DICOM/PAT00001/STU00001/SER00001/IMG00001..., no extensions, an AUTORUN.INF and a
// viewer program), a single-file volume over 25 MiB, and a second export for the same patient that reuses
// the first one's file names and sizes. What counts is what the service stored, byte for byte, and what the
// user was told of the files left out.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import {
  dialogsGone,
  dragFiles,
  DROP_ZONE as ZONE,
  pickPatient,
  rowStatuses,
  scratchDir,
  screenPointOf,
  sha256,
  startSignedIn,
  stopSignedIn,
  waitFor,
} from "./harness.mjs";
import { dicomElement as element, dicomPreamble } from "./dicom.mjs";

const PATIENT = "Olivia Smith";
const SLICE_PIXELS = 20 * 1024;
let uidCounter = 0;
// Of one length, so that every slice of every export has the same size.
const uidBase = `2.25.${Date.now()}${String(process.pid).padStart(7, "0")}`;
const newUid = () => `${uidBase}${String(++uidCounter).padStart(6, "0")}`;

/**
 * One CT slice as a scanner writes it (explicit VR little endian), with the attributes a DICOMDIR lists; every
 * slice of one size, its pixels random, so that slices differ only in content and UIDs.
 */
function ctSlice({ patient, study, series, sop, number }) {
  const text = (value) => Buffer.from(value, "latin1");
  const us = (value) => Buffer.from([value & 0xff, value >> 8]);
  const ct = "1.2.840.10008.5.1.4.1.1.2";
  return Buffer.concat([
    dicomPreamble(ct, sop),
    element(0x0008, 0x0016, "UI", text(ct)),
    element(0x0008, 0x0018, "UI", text(sop)),
    element(0x0008, 0x0020, "DA", text("20260301")),
    element(0x0008, 0x0030, "TM", text("101500")),
    element(0x0008, 0x0050, "SH", text(""), 0x20),
    element(0x0008, 0x0060, "CS", text("CT"), 0x20),
    element(0x0010, 0x0010, "PN", text(`${patient.lastName.toUpperCase()}^${patient.firstName.toUpperCase()}`), 0x20),
    element(0x0010, 0x0020, "LO", text(patient.externalId ?? ""), 0x20),
    element(0x0020, 0x000d, "UI", text(study)),
    element(0x0020, 0x000e, "UI", text(series)),
    element(0x0020, 0x0010, "SH", text("1"), 0x20),
    element(0x0020, 0x0011, "IS", text("1"), 0x20),
    element(0x0020, 0x0013, "IS", text(String(number)), 0x20),
    element(0x0028, 0x0002, "US", us(1)),
    element(0x0028, 0x0004, "CS", text("MONOCHROME2"), 0x20),
    element(0x0028, 0x0010, "US", us(64)),
    element(0x0028, 0x0011, "US", us(160)),
    element(0x0028, 0x0100, "US", us(16)),
    element(0x0028, 0x0101, "US", us(12)),
    element(0x0028, 0x0102, "US", us(11)),
    element(0x0028, 0x0103, "US", us(0)),
    element(0x7fe0, 0x0010, "OW", randomBytes(SLICE_PIXELS)),
  ]);
}

/**
 * A media export for `patient` in the standard layout, with `seriesCount` series of `slices` slices each,
 * its DICOMDIR made by dcmmkdir, an AUTORUN.INF and a viewer program. Answers the folder and every slice's
 * bytes by its path in the export.
 */
function mediaExport(patient, { seriesCount = 1, slices = 12 } = {}) {
  const dir = join(scratchDir("export"), "CBCT export");
  const study = newUid();
  const images = {};
  for (let s = 1; s <= seriesCount; s++) {
    const series = newUid();
    const folder = join("DICOM", "PAT00001", "STU00001", `SER0000${s}`);
    mkdirSync(join(dir, folder), { recursive: true });
    for (let n = 1; n <= slices; n++) {
      const path = join(folder, `IMG${String(n).padStart(5, "0")}`);
      images[path] = ctSlice({ patient, study, series, sop: newUid(), number: n });
      writeFileSync(join(dir, path), images[path]);
    }
  }
  // The index, as media are made: by the toolkit, listing every image. Then the media's extras.
  execFileSync("dcmmkdir", ["+r", "+id", ".", "--output-file", "DICOMDIR", "DICOM"], { cwd: dir });
  writeFileSync(join(dir, "AUTORUN.INF"), "[autorun]\r\nopen=VIEWER\\viewer.exe\r\n");
  mkdirSync(join(dir, "VIEWER"));
  writeFileSync(join(dir, "VIEWER", "viewer.exe"), Buffer.concat([Buffer.from("MZ"), randomBytes(4000)]));
  return { dir, images };
}

const byName = (images) => {
  const stored = {};
  for (const [path, bytes] of Object.entries(images)) (stored[path.split("/").pop()] ??= []).push(sha256(bytes));
  for (const hashes of Object.values(stored)) hashes.sort();
  return stored;
};
const sorted = (stored) =>
  Object.fromEntries(Object.entries(stored).map(([name, hashes]) => [name, [...hashes].sort()]));

const noticeText = (app) =>
  app.execute(`return document.querySelector('[data-slot="left-out-notice"]')?.innerText.trim() ?? null`);

// Every dialog title shown from now on, to show that a run started without a question.
const recordDialogs = (app) =>
  app.execute(`window.__dialogTitles = [];
    new MutationObserver(() => {
      for (const title of document.querySelectorAll('[role="dialog"] h2'))
        if (!window.__dialogTitles.includes(title.textContent)) window.__dialogTitles.push(title.textContent);
    }).observe(document.body, { subtree: true, childList: true });`);

// The dialogs shown beside the patient picker: the questions of the checks before an upload.
const questionsAsked = async (app) =>
  (await app.execute("return window.__dialogTitles")).filter((title) => title !== "Select Patient");

describe("given a signed-in user dragging a scanner's export onto the Upload area", () => {
  let started;
  let app;
  let api;
  let patient;
  let firstSliceSize;
  before(async () => {
    started = await startSignedIn();
    ({ app, api } = started);
    patient = await api.patient(PATIENT);
  });
  after(() => stopSignedIn(started));

  async function dropFor(paths) {
    const [x, y] = await screenPointOf(app, ZONE);
    await dragFiles(paths, x, y);
  }

  // The queue draws only the rows in view: a run is over when the service holds its files and no row drawn
  // is still waiting or going. The completed rows are then cleared for the next run.
  async function runEnds(known, count) {
    const stored = await waitFor(
      async () => {
        const now = await api.storedSince(patient.id, known);
        return Object.values(now).flat().length >= count ? now : null;
      },
      { timeout: 60000, interval: 500, message: `${count} files on the service` },
    );
    await app.waitFor(async () => (await rowStatuses(app)).every((status) => status === "completed"), {
      message: "every row completed",
    });
    await app.click(await app.waitForElement("button", { text: "Clear completed" }));
    return sorted(stored);
  }

  test("a CBCT export in the media layout uploads its twelve images; its index and viewer stay out, and the notice names them", async () => {
    const known = (await api.files(patient.id)).map((f) => f.id);
    const { dir, images } = mediaExport(patient);
    firstSliceSize = Object.values(images)[0].length;
    await recordDialogs(app);
    await dropFor([dir]);
    await pickPatient(app, PATIENT);
    // Neither DICOMDIR nor the viewer's files reached the service; every image did, byte for byte.
    assert.deepEqual(await runEnds(known, 12), byName(images));
    assert.match(
      await noticeText(app),
      /^2 files left out: not a supported type \((AUTORUN\.INF, viewer\.exe|viewer\.exe, AUTORUN\.INF)\)$/,
    );
    // The images named their patient: nothing was asked.
    assert.deepEqual(await questionsAsked(app), []);
    assert.equal(
      await app.execute(`return document.querySelector('[data-slot="left-out-notice"]').getAttribute("role")`),
      "status",
    );
    await app.click(await app.waitForElement('[data-slot="left-out-notice"] button[aria-label="Dismiss"]'));
    assert.equal(await noticeText(app), "");
  });

  test("a volume of 26,214,401 bytes is not sent, and the notice says why", async () => {
    const known = (await api.files(patient.id)).map((f) => f.id);
    const dir = scratchDir("volume");
    const volume = Buffer.alloc(26_214_401, 1);
    writeFileSync(join(dir, "volume.dcm"), volume);
    const report = randomBytes(3000);
    writeFileSync(join(dir, "report.pdf"), report);
    await dropFor([join(dir, "volume.dcm"), join(dir, "report.pdf")]);
    assert.equal(await noticeText(app), "1 file left out: over 25 MB (volume.dcm)");
    await pickPatient(app, PATIENT);
    assert.deepEqual(await runEnds(known, 1), { "report.pdf": [sha256(report)] });

    // Dropped alone, it opens no picker; the notice still says why.
    await dialogsGone(app);
    await dropFor([join(dir, "volume.dcm")]);
    await app.waitFor(async () => (await noticeText(app)) === "1 file left out: over 25 MB (volume.dcm)", {
      message: "the notice of the volume",
    });
    assert.equal(await app.execute(`return document.querySelector('[role="dialog"]') !== null`), false);
  });

  test("a second export for the same patient, whose two series reuse the first one's names and sizes, goes up whole without a question", async () => {
    const known = (await api.files(patient.id)).map((f) => f.id);
    const { dir, images } = mediaExport(patient, { seriesCount: 2 });
    // The same names and sizes as the first export's slices: only their content and UIDs differ.
    assert.deepEqual(new Set(Object.values(images).map((bytes) => bytes.length)), new Set([firstSliceSize]));
    await dialogsGone(app);
    await recordDialogs(app);
    await dropFor([dir]);
    await pickPatient(app, PATIENT);
    const stored = await runEnds(known, 24);
    assert.deepEqual(await questionsAsked(app), []);
    // Each slice once: IMG00001 twice, each time another slice.
    assert.deepEqual(stored, byName(images));
    assert.equal(Object.values(stored).flat().length, 24);
  });
});
