// Files dragged from outside, the way a file manager does it, reach the page as real File objects.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { buildDir, scratchDir, startApp, waitFor, x11 } from "./harness.mjs";

/** Drags `paths` from a file-manager-like source at the top-left corner to (x, y) on the screen. */
export async function dragFiles(paths, x, y) {
  const source = spawn(join(buildDir, "tests", "shell", "e2e_drag_source"), paths, { stdio: "ignore" });
  try {
    await waitFor(() => x11("xdotool", ["search", "--onlyvisible", "--name", "^drag source$"]).catch(() => ""), {
      message: "the drag source",
    });
    await sleep(300);
    await x11("xdotool", ["mousemove", "60", "60", "mousedown", "1"]);
    for (let i = 1; i <= 10; i++) {
      await x11("xdotool", ["mousemove", String(60 + ((x - 60) * i) / 10), String(60 + ((y - 60) * i) / 10)]);
      await sleep(50);
    }
    await sleep(300);
    await x11("xdotool", ["mouseup", "1"]);
    await sleep(500);
  } finally {
    source.kill();
  }
}

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

let app;
before(async () => {
  app = await startApp();
});
after(() => app?.quit());

test("a dropped file and a dropped folder arrive with names, sizes, paths and bytes", async () => {
  const dir = scratchDir("drop");
  const pdf = randomBytes(5 * 1024 * 1024);
  writeFileSync(join(dir, "scan.pdf"), pdf);
  mkdirSync(join(dir, "visit", "xrays"), { recursive: true });
  writeFileSync(join(dir, "visit", "notes.txt"), "notes");
  writeFileSync(join(dir, "visit", "xrays", "a.stl"), "solid a");

  await app.execute(`
    window.__drops = [];
    document.addEventListener("dragover", (e) => e.preventDefault(), true);
    document.addEventListener("drop", async (e) => {
      e.preventDefault();
      const files = [];
      for (const f of e.dataTransfer.files) {
        const digest = await crypto.subtle.digest("SHA-256", await f.arrayBuffer());
        const hex = Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
        files.push({ name: f.name, size: f.size, path: f.webkitRelativePath, sha: hex });
      }
      window.__drops.push(files);
    }, true);`);
  const url = await app.url();

  await dragFiles([join(dir, "scan.pdf"), join(dir, "visit")], 640, 450);

  const drops = await waitFor(() => app.execute("return window.__drops.length ? window.__drops : null"), {
    message: "the drop in the page",
  });
  assert.equal(drops.length, 1);
  const byName = Object.fromEntries(drops[0].map((f) => [f.name, f]));
  assert.deepEqual(Object.keys(byName).sort(), ["a.stl", "notes.txt", "scan.pdf"]);
  assert.deepEqual(byName["scan.pdf"], { name: "scan.pdf", size: pdf.length, path: "", sha: sha256(pdf) });
  assert.equal(byName["notes.txt"].path, "visit/notes.txt");
  assert.equal(byName["a.stl"].path, "visit/xrays/a.stl");
  assert.equal(byName["a.stl"].sha, sha256("solid a"));
  // The window stays on the app's page: a drop never navigates it to the file.
  assert.equal(await app.url(), url);
});
