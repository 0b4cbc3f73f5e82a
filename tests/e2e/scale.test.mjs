// A folder of the size clinics export, dragged in from a file manager: a thousand files go up, each stored
// exactly once, byte for byte, for the patient picked; and a run killed half way through comes back and,
// after Resume, still stores each file exactly once.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import {
  dragFiles,
  DROP_ZONE,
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

const PATIENT = "Olivia Smith";
const FILES = 1000;

/** A folder "export" of `count` DICOM-named files of 2 KiB, in two sub-folders; answers its path and the bytes. */
function exportFolder(count) {
  const root = scratchDir("export");
  const files = {};
  for (let i = 0; i < count; i++) {
    const name = `IM${String(i).padStart(5, "0")}.dcm`;
    const folder = join(root, "export", i % 2 ? "series-2" : "series-1");
    mkdirSync(folder, { recursive: true });
    files[name] = randomBytes(2048);
    writeFileSync(join(folder, name), files[name]);
  }
  return { folder: join(root, "export"), files };
}

/** Every file stored for the patient since `known`, by name: one SHA-256 per copy stored. */
async function storedCopies(api, patientId, known) {
  const copies = {};
  for (const file of await api.files(patientId)) {
    if (!known.has(file.id)) (copies[file.name] ??= []).push(file);
  }
  return copies;
}

async function assertEachStoredOnce(api, patientId, known, files) {
  const copies = await storedCopies(api, patientId, known);
  assert.deepEqual(Object.keys(copies).sort(), Object.keys(files).sort());
  const twice = Object.entries(copies).filter(([, list]) => list.length !== 1);
  assert.deepEqual(
    twice.map(([name]) => name),
    [],
    "files stored more than once",
  );
  for (const [name, [record]] of Object.entries(copies)) {
    assert.equal(await api.sha(record.id), sha256(files[name]), name);
  }
}

const storedCount = async (api, patientId, known) => Object.keys(await storedCopies(api, patientId, known)).length;

async function dropFolder(app, folder) {
  const [x, y] = await screenPointOf(app, DROP_ZONE);
  await dragFiles([folder], x, y);
  await pickPatient(app, PATIENT);
}

describe(`given a folder of ${FILES} files`, () => {
  test("a real drag stores every file exactly once, byte for byte, for the patient", { timeout: 600_000 }, async () => {
    const service = await startService();
    const app = await startApp();
    try {
      const api = await serviceClient();
      await signIn(app);
      await app.waitForElement(DROP_ZONE);
      const patient = await api.patient(PATIENT);
      const known = new Set((await api.files(patient.id)).map((f) => f.id));
      const { folder, files } = exportFolder(FILES);
      await dropFolder(app, folder);
      await waitFor(async () => (await storedCount(api, patient.id, known)) === FILES, {
        timeout: 300_000,
        interval: 1000,
        message: `${FILES} files on the service`,
      });
      // Screen readers hear of the run once when it starts and once when it ends, not file by file.
      const heard = () =>
        app.execute(`return [...document.querySelectorAll('[role="log"] p')].map((p) => p.textContent)`);
      await app.waitFor(async () => (await heard()).some((line) => line.startsWith("All uploads finished")), {
        message: "the run's end to be told",
      });
      assert.deepEqual(await heard(), [
        `Uploading ${FILES} files`,
        `All uploads finished: ${FILES} uploaded, 0 failed`,
      ]);
      await assertEachStoredOnce(api, patient.id, known, files);
    } finally {
      await app.quit();
      await service.stop();
    }
  });

  test("a run killed half way comes back, and Resume stores each file exactly once", { timeout: 600_000 }, async () => {
    // Each upload is held a little, so that the kill finds the run under way.
    const service = await startService({ args: ["--upload-delay", "15"] });
    const dataHome = scratchDir("app-data");
    let app = await startApp({ dataHome });
    try {
      const api = await serviceClient();
      await signIn(app);
      await app.waitForElement(DROP_ZONE);
      const patient = await api.patient(PATIENT);
      const known = new Set((await api.files(patient.id)).map((f) => f.id));
      const { folder, files } = exportFolder(FILES);
      await dropFolder(app, folder);
      await waitFor(async () => (await storedCount(api, patient.id, known)) >= FILES / 3, {
        timeout: 300_000,
        interval: 200,
        message: "a third of the files on the service",
      });
      await app.kill();
      const beforeRestart = await storedCount(api, patient.id, known);
      assert.ok(beforeRestart < FILES, "the kill came after the run had ended");

      app = await startApp({ dataHome });
      await app.waitFor(() => app.execute(`return document.readyState === "complete"`), { message: "the page" });
      await app.click(await app.waitForElement("button", { text: "Resume", timeout: 60_000 }));
      await waitFor(async () => (await storedCount(api, patient.id, known)) === FILES, {
        timeout: 300_000,
        interval: 1000,
        message: `${FILES} files on the service after Resume`,
      });
      await app.waitFor(
        async () =>
          !(await app.execute(
            `return !!document.querySelector('li[data-status="pending"], li[data-status="uploading"], li[data-status="interrupted"]')`,
          )),
        {
          timeout: 120_000,
          message: "the resumed run to end",
        },
      );
      await assertEachStoredOnce(api, patient.id, known, files);
    } finally {
      await app.quit();
      await service.stop();
    }
  });
});
