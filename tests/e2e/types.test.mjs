// Files the desktop cannot type, dragged in from a file manager: an intraoral scan (.ply), a raw export
// (.bin), and, on a desktop whose type database is missing, files of every-day extensions. The app's own
// table of file types (ui/upload/fileTypes.json, shared by host and interface) gives them their type by
// extension; each must still go up whole, byte for byte, for the right patient.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import {
  dragFiles,
  DROP_ZONE,
  openPatient,
  queueSettles,
  rowStatuses,
  scratchDir,
  screenPointOf,
  serviceClient,
  sha256,
  signIn,
  startApp,
  startService,
} from "./harness.mjs";

const PATIENT = "Anna Maria Smith";

function makeFiles(files) {
  const dir = scratchDir("types");
  mkdirSync(dir, { recursive: true });
  for (const [name, bytes] of Object.entries(files)) writeFileSync(join(dir, name), bytes);
  return dir;
}

/** Drops the files on the open patient's strip and answers what the service then holds for the patient. */
async function dropOnPatient(app, api, files, { accepted }) {
  const patient = await api.patient(PATIENT);
  const known = (await api.files(patient.id)).map((f) => f.id);
  await openPatient(app, PATIENT);
  const dir = makeFiles(files);
  const [x, y] = await screenPointOf(app, DROP_ZONE);
  await dragFiles(
    Object.keys(files).map((name) => join(dir, name)),
    x,
    y,
  );
  const statuses = await queueSettles(app, accepted);
  assert.deepEqual(statuses, Array(accepted).fill("completed"));
  return api.storedSince(patient.id, known);
}

async function withApp(env, body) {
  const service = await startService();
  let app;
  try {
    app = await startApp({ env });
    const api = await serviceClient();
    await signIn(app);
    await app.waitForElement(DROP_ZONE);
    await body(app, api);
  } finally {
    await app?.quit();
    await service.stop();
  }
}

describe("given files the desktop gives no type", () => {
  test("a .ply scan and a .bin export go up whole for the open patient; a .ply over 25 MiB is left out", async () => {
    await withApp({}, async (app, api) => {
      const files = {
        "upper-jaw.ply": randomBytes(300 * 1024),
        "export.bin": randomBytes(70 * 1024),
        "lower-jaw.ply": randomBytes(25 * 1024 * 1024 + 1),
      };
      const stored = await dropOnPatient(app, api, files, { accepted: 2 });
      assert.deepEqual(stored, {
        "upper-jaw.ply": [sha256(files["upper-jaw.ply"])],
        "export.bin": [sha256(files["export.bin"])],
      });
      // The rows show the files' real sizes, not the 0 B of a copy without its bytes.
      const sizes = await app.execute(
        `return [...document.querySelectorAll("li[data-status] p + p")].map((p) => p.textContent.split(" · ")[0])`,
      );
      assert.deepEqual(sizes, ["300.0 KB", "70.0 KB"]);
      assert.equal((await rowStatuses(app)).length, 2);
    });
  });

  test("on a desktop without a type database, photos and models typed by their extension go up whole", async () => {
    // GLib reads the types of names from the shared MIME database under XDG_DATA_DIRS; an empty folder there
    // leaves every name unknown, as on a minimal desktop. GTK still finds its settings schemas.
    const empty = scratchDir("no-mime");
    const env = { XDG_DATA_DIRS: empty, GSETTINGS_SCHEMA_DIR: "/usr/share/glib-2.0/schemas" };
    await withApp(env, async (app, api) => {
      const files = {
        "IMG_2041.heic": randomBytes(120 * 1024),
        "crown.stl": randomBytes(200 * 1024),
        "xray.dcm": randomBytes(40 * 1024),
      };
      const stored = await dropOnPatient(app, api, files, { accepted: 3 });
      assert.deepEqual(
        stored,
        Object.fromEntries(Object.entries(files).map(([name, bytes]) => [name, [sha256(bytes)]])),
      );
      // The service was told the type the interface gave each file by its extension.
      const types = Object.fromEntries(
        (await api.files((await api.patient(PATIENT)).id))
          .filter((f) => f.name in files)
          .map((f) => [f.name, f.mimeType]),
      );
      assert.deepEqual(types, {
        "IMG_2041.heic": "image/heic",
        "crown.stl": "model/stl",
        "xray.dcm": "application/dicom",
      });
    });
  });
});
