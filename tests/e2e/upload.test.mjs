// The upload workflow in the real app against the demo service: drop files on the Upload tab, pick the
// patient by searching, watch the queue, see the new files in Recent Uploads and preview one.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { signIn, startApp, startService } from "./harness.mjs";

// The host's drop layer hands the page File objects in a synthetic drop event on the element under the
// pointer; the same is done here from the page. The interface refuses files over 25 MiB itself, so the
// third file reaches the service's own refusal by reporting a smaller size than the bytes it carries.
const DROP_FILES = `
  const canvas = document.createElement("canvas");
  canvas.width = 320;
  canvas.height = 200;
  const paint = canvas.getContext("2d");
  paint.fillStyle = "#6d28d9";
  paint.fillRect(0, 0, 320, 200);
  paint.fillStyle = "#fbbf24";
  paint.fillRect(40, 40, 120, 80);
  const png = await new Promise((resolve) => canvas.toBlob(resolve, "image/png"));
  const photo = new File([png], "e2e-photo.png", { type: "image/png" });
  const report = new File(["%PDF-1.4\\n%e2e report\\n%%EOF\\n"], "e2e-report.pdf", { type: "application/pdf" });
  const oversized = new File([new Uint8Array(25 * 1024 * 1024 + 1)], "e2e-oversized.pdf", { type: "application/pdf" });
  Object.defineProperty(oversized, "size", { value: 4096 });
  const data = new DataTransfer();
  for (const file of [photo, oversized, report]) data.items.add(file);
  const zone = document.querySelector('[aria-label="Upload files"]');
  zone.dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: data }));
  return true;`;

describe("given a signed-in user on the Upload tab", () => {
  let service;
  let app;
  before(async () => {
    service = await startService();
    app = await startApp();
    await signIn(app);
    await app.waitForElement('[aria-label="Upload files"]');
  });
  after(async () => {
    await app?.quit();
    await service?.stop();
  });

  test("three dropped files go to the patient picked by search and end completed, error, completed", async () => {
    await app.run(DROP_FILES);
    const search = await app.waitForElement('input[placeholder="Search patients..."]');
    await app.type(search, "Pieter");
    await app.click(await app.waitForElement("[cmdk-item]", { text: "Pieter van der Berg" }));

    const outcome = await app.waitFor(
      async () => {
        const rows = await app.execute(`
          return [...document.querySelectorAll("li[data-status]")].map((row) => [
            row.querySelector("p").textContent, row.dataset.status, row.textContent]);`);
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
        ["e2e-oversized.pdf", "error"],
        ["e2e-report.pdf", "completed"],
      ],
    );
    assert.match(outcome[1][2], /File exceeds the 25 MB limit/);
    assert.match(outcome[0][2], /Pieter van der Berg/);
  });

  test("the recent list shows the new files on top, the photo with its thumbnail", async () => {
    const recent = await app.waitFor(
      () =>
        app.execute(`
          const section = document.querySelector('[aria-labelledby="recent-uploads-heading"]');
          const photo = section?.querySelector('img[alt="e2e-photo.png"]');
          if (!photo || !photo.complete || photo.naturalWidth === 0) return null;
          return [...section.querySelectorAll("li p.truncate")].slice(0, 2).map((p) => p.textContent);`),
      { timeout: 30000, message: "the photo's thumbnail in Recent Uploads" },
    );
    assert.deepEqual(recent, ["e2e-report.pdf", "e2e-photo.png"]);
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
      () => app.execute(`return document.querySelector('[role="dialog"] [data-scale] > div').style.transform.includes("scale(2.719)")`),
      { timeout: 5000, message: "the zoom animation to end" },
    );
    await app.click(await app.find('button[aria-label="Reset zoom"]'));
    assert.equal(await scale(), "1");
  });
});
