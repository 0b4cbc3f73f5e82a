// Takes the screenshots of the AppStream metadata from the real app, signed in to the demo service: the
// Upload tab after a run, the history, and a patient's files. Run it with script/screenshots, which gives it
// the virtual display, session bus and keyring of the end-to-end tests.
import { execFileSync } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { signIn, startApp, startService, x11 } from "../tests/e2e/harness.mjs";

const out = join(dirname(fileURLToPath(import.meta.url)), "screenshots");

// The whole window, menu bar included, as the user sees it (no window manager frame under Xvfb).
async function shoot(app, name) {
  await x11("xdotool", ["mousemove", "0", "0"]);
  await app.run(
    "await new Promise((r) => setTimeout(r, 500)); await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));",
  );
  const id = (await x11("xdotool", ["search", "--onlyvisible", "--name", "^Tarnwick Uploader$"])).split("\n")[0];
  execFileSync("import", ["-window", id, "-strip", join(out, `${name}.png`)]);
  console.log(`${name}.png`);
}

const clickTab = async (app, text) => app.click(await app.waitForElement('[role="tab"]', { text }));
const imagesLoaded = (app) =>
  app.waitFor(
    () =>
      app.execute(
        `return [...document.querySelectorAll("li img")].every((img) => img.complete && img.naturalWidth > 0)`,
      ),
    { message: "the thumbnails" },
  );

const service = await startService();
const app = await startApp();
try {
  await signIn(app);
  await app.waitForElement("[data-drop-zone]");

  // A run of three files for one patient, dropped as the host's drop layer hands them to the page.
  await app.run(`
    const picture = async (colour) => {
      const canvas = document.createElement("canvas");
      canvas.width = 640;
      canvas.height = 480;
      const paint = canvas.getContext("2d");
      paint.fillStyle = colour;
      paint.fillRect(0, 0, 640, 480);
      paint.fillStyle = "#f8fafc";
      paint.beginPath();
      paint.arc(320, 240, 140, 0, Math.PI * 2);
      paint.fill();
      return new Promise((resolve) => canvas.toBlob(resolve, "image/png"));
    };
    const data = new DataTransfer();
    data.items.add(new File([await picture("#0f766e")], "intraoral-front.png", { type: "image/png" }));
    data.items.add(new File([await picture("#1d4ed8")], "intraoral-left.png", { type: "image/png" }));
    data.items.add(new File(["%PDF-1.4\\n%%EOF\\n"], "treatment-plan.pdf", { type: "application/pdf" }));
    document.querySelector("[data-drop-zone]")
      .dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: data }));`);
  await app.type(await app.waitForElement('input[placeholder="Search patients..."]'), "Anna");
  await app.click(await app.waitForElement("[cmdk-item]", { text: "Anna Maria Smith" }));
  await app.waitFor(
    () =>
      app.execute(
        `return [...document.querySelectorAll("li[data-status]")].every((r) => r.dataset.status === "completed")`,
      ),
    { timeout: 60000, message: "the run to end" },
  );
  await imagesLoaded(app);
  await shoot(app, "upload");

  await clickTab(app, "History");
  await app.waitForElement('nav[aria-label="Pagination"]');
  await imagesLoaded(app);
  await shoot(app, "history");

  await app.click(await app.waitForElement("button:not([disabled])", { text: "Anna Maria Smith" }));
  await app.waitForElement("h3", { text: "Anna Maria Smith" });
  await imagesLoaded(app);
  await shoot(app, "patient");
} finally {
  await app.quit();
  await service.stop();
}
