// Watched folders against a service whose patient search matches names only (the contract promises no
// more): a scan naming a known patient by name and ID still goes up by itself; a 40-slice CT series naming
// someone the service does not know, moved in as one folder, waits as one row, and one choice sends every
// slice once. A folder taken for a network share is looked at on a timer, says so, and takes only the
// files added after it was watched.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdirSync, renameSync, writeFileSync } from "node:fs";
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
const POLL_MS = 1500;

/** A DICOM file (explicit VR little endian) of one slice: its patient, study, series and modality, then pixels. */
function slice({ name, id, study, series, modality = "CT" }) {
  const text = (group, tag, vr, value) => dicomElement(group, tag, vr, Buffer.from(value, "latin1"), 0x20);
  const uid = (group, tag, value) => dicomElement(group, tag, "UI", Buffer.from(value, "latin1"), 0);
  const syntax = uid(0x0002, 0x0010, "1.2.840.10008.1.2.1");
  const length = Buffer.alloc(4);
  length.writeUInt32LE(syntax.length);
  return Buffer.concat([
    Buffer.alloc(128),
    Buffer.from("DICM"),
    dicomElement(0x0002, 0x0000, "UL", length),
    syntax,
    text(0x0008, 0x0060, "CS", modality),
    text(0x0010, 0x0010, "PN", name),
    text(0x0010, 0x0020, "LO", id),
    ...(study ? [uid(0x0020, 0x000d, study), uid(0x0020, 0x000e, series)] : []),
    dicomElement(0x7fe0, 0x0010, "OB", randomBytes(16 * 1024)),
  ]);
}

async function cli(dataHome, args) {
  const { closed } = launchApp({ dataHome, args });
  return waitFor(() => closed, { timeout: 30000, message: "the command to end" });
}

const rows = (app) =>
  app.execute(`return [...document.querySelectorAll("[data-needs-patient]")].map((row) => row.innerText)`);

async function storedOnce(api, patientId, known, files) {
  const stored = await waitFor(
    async () => {
      const now = await api.storedSince(patientId, known);
      return Object.keys(files).every((name) => name in now) ? now : null;
    },
    { timeout: 90000, interval: 1000, message: `${Object.keys(files).length} files on the service` },
  );
  assert.deepEqual(stored, Object.fromEntries(Object.entries(files).map(([name, bytes]) => [name, [sha256(bytes)]])));
}

describe("given a service whose patient search knows names only, and a signed-in user watching folders", () => {
  let service;
  let app;
  let api;
  let patient;
  const dataHome = scratchDir("app-data");
  const place = scratchDir("watched");
  const folder = join(place, "Scanner export");
  const share = join(place, "Share");
  mkdirSync(folder, { recursive: true });
  mkdirSync(share, { recursive: true });

  before(async () => {
    service = await startService({ args: ["--search-names-only"] });
    api = await serviceClient();
    patient = await api.patient(PATIENT);
    assert.ok(patient?.externalId, "the demo patient has an external ID");
    app = await startApp({
      dataHome,
      env: { TARNWICK_TEST_NETWORK_FOLDER: "Share", TARNWICK_TEST_POLL_MS: String(POLL_MS) },
    });
    await signIn(app);
    await app.waitForElement(DROP_ZONE);
    const added = await cli(dataHome, ["--watch-folder", folder]);
    assert.equal(added.code, 0, added.stderr);
    await app.waitForElement("[data-watch-status]", { text: "Scanner export" });
  });
  after(async () => {
    await app?.quit();
    await service?.stop();
  });

  test("a scan naming a patient by name and ID goes up by itself, though the search cannot find IDs", async () => {
    const known = (await api.files(patient.id)).map((f) => f.id);
    const scan = slice({ name: "SMITH^ANNA MARIA", id: patient.externalId });
    writeFileSync(join(folder, "IM0001.dcm"), scan);
    await storedOnce(api, patient.id, known, { "IM0001.dcm": scan });
    assert.deepEqual(await rows(app), []);
  });

  test("a 40-slice series of an unknown patient waits as one row, and one choice sends every slice once", async () => {
    const known = (await api.files(patient.id)).map((f) => f.id);
    const study = `2.25.${Date.now()}`;
    const series = `${study}.1`;
    const outside = join(scratchDir("export"), "CT 2025-03-05");
    mkdirSync(outside, { recursive: true });
    const slices = {};
    for (let i = 1; i <= 40; i++) {
      const name = `IM${String(i).padStart(4, "0")}.dcm`;
      slices[name] = slice({ name: "DOE^JANE", id: "XX-404", study, series });
      writeFileSync(join(outside, name), slices[name]);
    }
    // Moved in whole, as an export program does when it is done.
    renameSync(outside, join(folder, "CT 2025-03-05"));
    const row = await app.waitForElement("[data-needs-patient]", { text: "CT series · 40 files", timeout: 30000 });
    assert.match(await app.text(row), /In the files: DOE, JANE · ID XX-404/);
    // Time for any straggler to make a row of its own (it must not).
    await sleep(4000);
    const waiting = await rows(app);
    assert.equal(waiting.length, 1, waiting.join("\n"));

    await app.click(await app.waitForElement("[data-needs-patient] button", { text: "Choose patient" }));
    await pickPatient(app, PATIENT);
    await dialogsGone(app);
    await storedOnce(api, patient.id, known, slices);
    assert.deepEqual(await rows(app), []);

    // The choice covers the series: the host keeps it, and a slice of it that comes later follows it.
    const kept = await app.invoke("plugin:watch_folders|series", {});
    assert.ok(kept.ok, JSON.stringify(kept));
    assert.deepEqual(
      kept.value.series.map((d) => [d.studyUid, d.seriesUid, d.patient?.id]),
      [[study, series, patient.id]],
    );
    const late = slice({ name: "DOE^JANE", id: "XX-404", study, series });
    writeFileSync(join(folder, "CT 2025-03-05", "IM0041.dcm"), late);
    await storedOnce(api, patient.id, known, { ...slices, "IM0041.dcm": late });
    assert.deepEqual(await rows(app), []);
  });

  test("a network share is checked on a timer, says so, and takes only the files added after it was watched", async () => {
    const known = (await api.files(patient.id)).map((f) => f.id);
    const old = slice({ name: "SMITH^ANNA MARIA", id: patient.externalId });
    writeFileSync(join(share, "old.dcm"), old);
    const added = await cli(dataHome, ["--watch-folder", share]);
    assert.equal(added.code, 0, added.stderr);
    assert.match(added.stdout, /Only files added from now on are taken: the 1 already there are left alone/);
    const status = await app.waitForElement("[data-watch-status]", { text: "Share" });
    await app.waitFor(async () => /Checked every 2 s/.test(await app.text(status)), {
      message: "the share's row saying it is checked on a timer",
    });

    const fresh = slice({ name: "SMITH^ANNA MARIA", id: patient.externalId });
    writeFileSync(join(share, "IM0100.dcm"), fresh);
    await storedOnce(api, patient.id, known, { "IM0100.dcm": fresh });
    // Several more looks: nothing goes twice, and the old file never goes.
    await sleep(POLL_MS * 4);
    assert.deepEqual(Object.keys(await api.storedSince(patient.id, known)), ["IM0100.dcm"]);
  });
});
