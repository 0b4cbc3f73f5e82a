// A scanner's export folder, watched: DICOM files that appear in it go up by themselves, each for the patient
// its header names, whole and once; one written slowly, one moved in from a temporary name. A file naming
// nobody the service knows waits under "Needs a patient". Nothing is sent twice across a restart, and a file
// that arrived while the app was closed goes up at the next start.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdirSync, openSync, renameSync, writeFileSync, writeSync, closeSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { dicomElement } from "./dicom.mjs";
import {
  dialogsGone,
  DROP_ZONE,
  launchApp,
  pickPatient,
  scratchDir,
  serviceClient,
  sha256,
  signIn,
  startApp,
  startService,
  waitFor,
} from "./harness.mjs";

const PATIENT = "Anna Maria Smith";

const text = (value) => Buffer.from(value, "latin1");

/** A DICOM Part 10 file (explicit VR little endian): the preamble, the meta information `meta`, then `body`. */
function part10(meta, body) {
  const length = Buffer.alloc(4);
  length.writeUInt32LE(meta.length);
  return Buffer.concat([
    Buffer.alloc(128),
    Buffer.from("DICM"),
    dicomElement(0x0002, 0x0000, "UL", length),
    meta,
    body,
  ]);
}

/** A DICOM file naming a patient, with `pixels` bytes of image after it. */
function dicom({ name, id, pixels = 64 * 1024 }) {
  return part10(
    dicomElement(0x0002, 0x0010, "UI", text("1.2.840.10008.1.2.1")),
    Buffer.concat([
      dicomElement(0x0010, 0x0010, "PN", text(name), 0x20),
      dicomElement(0x0010, 0x0020, "LO", text(id), 0x20),
      dicomElement(0x7fe0, 0x0010, "OB", randomBytes(pixels)),
    ]),
  );
}

/** A media export's index (DICOMDIR): what marks it is the Media Storage SOP Class in its meta header. */
function dicomdir() {
  const meta = Buffer.concat([
    dicomElement(0x0002, 0x0002, "UI", text("1.2.840.10008.1.3.10")),
    dicomElement(0x0002, 0x0010, "UI", text("1.2.840.10008.1.2.1")),
  ]);
  return part10(meta, dicomElement(0x0004, 0x1130, "CS", text("EXPORT"), 0x20));
}

/** Runs the app binary as a user would from a terminal; answers its exit status and what it printed on stderr. */
async function cli(args) {
  const { exited } = launchApp({ args });
  return waitFor(() => exited, { timeout: 30000, message: "the command to end" });
}

const watchedNames = (app) =>
  app.execute(`return [...document.querySelectorAll("[data-watch-status]")].map((row) =>
    [row.querySelector("p").textContent, row.dataset.watchStatus])`);

async function storedOnce(api, patientId, known, files) {
  const stored = await waitFor(
    async () => {
      const now = await api.storedSince(patientId, known);
      return Object.keys(files).every((name) => name in now) ? now : null;
    },
    { timeout: 60000, interval: 500, message: `${Object.keys(files).join(", ")} on the service` },
  );
  assert.deepEqual(stored, Object.fromEntries(Object.entries(files).map(([name, bytes]) => [name, [sha256(bytes)]])));
}

describe("given a signed-in user watching a scanner's export folder", () => {
  let service;
  let app;
  let api;
  let patient;
  const dataHome = scratchDir("app-data");
  const folder = join(scratchDir("watched"), "Scanner export");
  mkdirSync(folder, { recursive: true });

  before(async () => {
    service = await startService();
    api = await serviceClient();
    patient = await api.patient(PATIENT);
    app = await startApp({ dataHome });
    await signIn(app);
    await app.waitForElement(DROP_ZONE);
  });
  after(async () => {
    await app?.quit();
    await service?.stop();
  });

  test("--watch-folder on the running app; files that appear go up by themselves for the patient they name", async () => {
    const added = await cli(["--watch-folder", folder]);
    assert.equal(added.code, 0, added.stderr);
    await app.waitFor(
      async () => JSON.stringify(await watchedNames(app)) === JSON.stringify([["Scanner export", "watching"]]),
      {
        message: "the folder in the list",
      },
    );
    const known = (await api.files(patient.id)).map((f) => f.id);
    const slow = dicom({ name: "SMITH^ANNA MARIA", id: patient.externalId ?? "", pixels: 600 * 1024 });
    const moved = dicom({ name: "SMITH^ANNA MARIA", id: patient.externalId ?? "" });
    // Written in pieces over three seconds, as a scanner exports a big series.
    const fd = openSync(join(folder, "IM0001.dcm"), "w");
    for (let at = 0; at < slow.length; at += Math.ceil(slow.length / 4)) {
      writeSync(fd, slow.subarray(at, at + Math.ceil(slow.length / 4)));
      await sleep(1000);
    }
    closeSync(fd);
    // Written under a temporary name, then moved into place.
    writeFileSync(join(folder, "IM0002.dcm.part"), moved);
    renameSync(join(folder, "IM0002.dcm.part"), join(folder, "IM0002.dcm"));
    const complete = Date.now();
    await storedOnce(api, patient.id, known, { "IM0001.dcm": slow, "IM0002.dcm": moved });
    console.log(
      `the moved-in file was stored ${Date.now() - complete} ms after it appeared whole (3 s of it the quiet time)`,
    );
    // The rows say where the files came from.
    const rows = await app.execute(
      `return [...document.querySelectorAll("li[data-status]")].map((row) => row.innerText)`,
    );
    assert.ok(
      rows.some((text) => text.includes("Scanner export")),
      rows.join("\n"),
    );
  });

  test("a file naming a patient the service does not know waits under Needs a patient and goes up once chosen", async () => {
    const known = (await api.files(patient.id)).map((f) => f.id);
    const stranger = dicom({ name: "DOE^JANE", id: "XX-404" });
    writeFileSync(join(folder, "IM0003.dcm"), stranger);
    const entry = await app.waitForElement("[data-needs-patient]", { text: "IM0003.dcm", timeout: 30000 });
    assert.match(await app.text(entry), /In the file: DOE, JANE · ID XX-404/);
    await app.click(await app.waitForElement("[data-needs-patient] button", { text: "Choose patient" }));
    await pickPatient(app, PATIENT);
    await dialogsGone(app);
    await storedOnce(api, patient.id, known, { "IM0003.dcm": stranger });
  });

  test("a media export moved in goes up as its images, named without extensions; its index and viewer stay out, and the user is told", async () => {
    const known = (await api.files(patient.id)).map((f) => f.id);
    const staging = join(scratchDir("staging"), "EXPORT1");
    const series = join(staging, "DICOM", "PAT00001", "STU00001", "SER00001");
    mkdirSync(series, { recursive: true });
    const images = {};
    for (const name of ["IMG00001", "IMG00002", "IMG00003"]) {
      images[name] = dicom({ name: "SMITH^ANNA MARIA", id: patient.externalId ?? "" });
      writeFileSync(join(series, name), images[name]);
    }
    writeFileSync(join(staging, "DICOMDIR"), dicomdir());
    mkdirSync(join(staging, "VIEWER"));
    writeFileSync(join(staging, "VIEWER", "viewer.exe"), Buffer.concat([Buffer.from("MZ"), randomBytes(2000)]));
    // Moved in whole, as a copy tool finishes an export.
    renameSync(staging, join(folder, "EXPORT1"));
    await storedOnce(api, patient.id, known, images);
    const notice = await app.waitFor(
      () =>
        app.execute(`return document.querySelector('#watch-folders-heading')?.closest("section")
        .querySelector('[data-slot="left-out-notice"]')?.innerText.trim() || null`),
      { timeout: 20000, message: "the notice of the files left out" },
    );
    assert.equal(notice, "From Scanner export: 1 file left out: not a supported type (viewer.exe)");
    // Time for the index to be (wrongly) sent after the images.
    await sleep(4000);
    assert.deepEqual(Object.keys(await api.storedSince(patient.id, known)).sort(), Object.keys(images));
  });

  test("a restart sends nothing again, and a file added while the app was closed goes up at the next start", async () => {
    const known = (await api.files(patient.id)).map((f) => f.id);
    await app.quit();
    app = null;
    const late = dicom({ name: "SMITH^ANNA MARIA", id: patient.externalId ?? "" });
    writeFileSync(join(folder, "IM0004.dcm"), late);
    app = await startApp({ dataHome });
    // Signed in again silently from the keyring.
    await app.waitForElement(DROP_ZONE, { timeout: 30000 });
    await storedOnce(api, patient.id, known, { "IM0004.dcm": late });
    // Time for anything else to be (wrongly) sent again.
    await sleep(8000);
    assert.deepEqual(Object.keys(await api.storedSince(patient.id, known)), ["IM0004.dcm"]);
  });
});
