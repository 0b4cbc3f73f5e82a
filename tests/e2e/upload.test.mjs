// The upload workflow in the real app against the demo service: drop files on the Upload tab, pick the
// patient by searching, watch the queue, see the new files in Recent Uploads and preview one.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import {
  dialogsGone,
  dragFiles,
  DROP_ZONE as ZONE,
  pickPatient,
  scratchDir,
  screenPointOf,
  sha256,
  startSignedIn,
  stopSignedIn,
} from "./harness.mjs";

/** A small picture made on disk, as a camera or a screenshot tool would leave it. */
function makePhoto(path) {
  execFileSync("convert", [
    "-size",
    "320x200",
    "xc:#6d28d9",
    "-fill",
    "#fbbf24",
    "-draw",
    "rectangle 40,40 160,120",
    path,
  ]);
  return readFileSync(path);
}

// The one failure a user cannot make with a real file: the service's own refusal of a body over its limit.
// The interface refuses such files itself, so this drop is made by page script with a file that reports a
// smaller size than the bytes it carries.
// A file that claims 4 KB and holds 25 MiB and a byte: it passes the size test, but what would be sent is
// not what was chosen.
const DROP_OVERSIZED = `
  const oversized = new File([new Uint8Array(25 * 1024 * 1024 + 1)], "e2e-oversized.pdf", { type: "application/pdf" });
  Object.defineProperty(oversized, "size", { value: 4096 });
  const data = new DataTransfer();
  data.items.add(oversized);
  document.querySelector('${ZONE}')
    .dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: data }));`;

const queueRows = (app) =>
  app.execute(`return [...document.querySelectorAll("li[data-status]")].map((row) => [
    row.querySelector("p").textContent, row.dataset.status, row.textContent]);`);

describe("given a signed-in user on the Upload tab", () => {
  let started;
  let app;
  let api;
  before(async () => {
    started = await startSignedIn();
    ({ app, api } = started);
  });
  after(() => stopSignedIn(started));

  test("three files dragged in go to the patient picked by search and end completed, error, completed", async () => {
    const patient = await api.patient("Pieter van der Berg");
    const known = (await api.files(patient.id)).map((f) => f.id);
    const dir = scratchDir("upload");
    const photo = makePhoto(join(dir, "e2e-photo.png"));
    const report = Buffer.from("%PDF-1.4\n%e2e report\n%%EOF\n");
    writeFileSync(join(dir, "e2e-report.pdf"), report);
    writeFileSync(join(dir, "e2e-moved.pdf"), "%PDF-1.4\n%moved away\n");
    const [x, y] = await screenPointOf(app, ZONE);
    await dragFiles(
      ["e2e-photo.png", "e2e-moved.pdf", "e2e-report.pdf"].map((name) => join(dir, name)),
      x,
      y,
    );
    // Moved away while the picker is open: its row fails when its turn comes.
    await app.waitForElement('input[placeholder="Search patients..."]');
    rmSync(join(dir, "e2e-moved.pdf"));
    await pickPatient(app, "Pieter van der Berg");

    const outcome = await app.waitFor(
      async () => {
        const rows = await queueRows(app);
        return rows.length === 3 && rows.every(([, status]) => status === "completed" || status === "error")
          ? rows
          : null;
      },
      { timeout: 60000, message: "the three uploads to end" },
    );
    assert.deepEqual(
      outcome.map(([name, status]) => [name, status]),
      [
        ["e2e-photo.png", "completed"],
        ["e2e-moved.pdf", "error"],
        ["e2e-report.pdf", "completed"],
      ],
    );
    assert.match(outcome[1][2], /File not found/);
    assert.match(outcome[0][2], /Pieter van der Berg/);
    assert.deepEqual(await api.storedSince(patient.id, known), {
      "e2e-photo.png": [sha256(photo)],
      "e2e-report.pdf": [sha256(report)],
    });
  });

  test("the recent list shows the new files on top as the service stored them, the photo with its thumbnail", async () => {
    const recent = await app.waitFor(
      () =>
        app.execute(`
          const section = document.querySelector('[aria-labelledby="recent-uploads-heading"]');
          const photo = section?.querySelector('img[alt="e2e-photo.png"]');
          if (!photo || !photo.complete || photo.naturalWidth === 0) return null;
          return [...section.querySelectorAll("li p.truncate")].slice(0, 2).map((p) => p.textContent);`),
      { timeout: 30000, message: "the photo's thumbnail in Recent Uploads" },
    );
    // Newest first: with several files on the wire, the order in which the service stored them.
    const patient = await api.patient("Pieter van der Berg");
    const stored = (await api.files(patient.id)).slice(0, 2).map((file) => file.name);
    assert.deepEqual([...stored].sort(), ["e2e-photo.png", "e2e-report.pdf"]);
    assert.deepEqual(recent, stored);
  });

  test("the preview opens on the photo and zooms in steps about the centre", async () => {
    await app.click(await app.find('button[aria-label="Preview e2e-photo.png"]'));
    await app.waitForElement('[role="dialog"] [data-scale]');
    const scale = () => app.execute(`return document.querySelector('[role="dialog"] [data-scale]').dataset.scale`);
    await app.waitFor(() => app.execute(`return document.querySelector('[role="dialog"] img')?.naturalWidth > 0`), {
      message: "the preview picture",
    });
    // Clicks land where an element is drawn: let the dialog's opening fade and zoom end first.
    await app.waitFor(() => app.execute("return document.getAnimations().length === 0"), {
      message: "the dialog's opening animation",
    });
    await app.click(await app.find('button[aria-label="Zoom in"]'));
    await app.click(await app.find('button[aria-label="Zoom in"]'));
    assert.equal(await scale(), "2.719");
    await app.waitFor(
      () =>
        app.execute(
          `return document.querySelector('[role="dialog"] [data-scale] > div').style.transform.includes("scale(2.719)")`,
        ),
      { timeout: 5000, message: "the zoom animation to end" },
    );
    await app.click(await app.find('button[aria-label="Reset zoom"]'));
    assert.equal(await scale(), "1");
  });

  test("a file whose bytes are not the size it was chosen at is refused before anything is sent", async () => {
    await app.execute(
      `document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))`,
    );
    await dialogsGone(app);
    const patient = await api.patient("Pieter van der Berg");
    const known = (await api.files(patient.id)).map((f) => f.id);
    await app.run(DROP_OVERSIZED);
    await pickPatient(app, "Pieter van der Berg");
    const row = await app.waitFor(
      async () => {
        const rows = await queueRows(app);
        const last = rows.find(([name]) => name === "e2e-oversized.pdf");
        return last && last[1] === "error" ? last : null;
      },
      { timeout: 60000, message: "the refusal" },
    );
    assert.match(row[2], /File changed since it was added/);
    assert.deepEqual(await api.storedSince(patient.id, known), {});
  });
});
