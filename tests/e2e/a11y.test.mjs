// Accessibility of the real app: axe-core finds nothing on any screen or dialog, every task can be done with
// the keyboard alone (real key presses, the focus showing at every stop), and a screen reader hears how the
// uploads went.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, test } from "node:test";
import {
  assertAccessible,
  assertDialogAccessible,
  demoUser,
  dragFiles,
  DROP_ZONE as ZONE,
  focusedElement,
  Key,
  pressKeys,
  scratchDir,
  screenPointOf,
  signIn,
  startApp,
  startService,
  tabTo,
  typeKeys,
  x11,
} from "./harness.mjs";

// Long enough for a row to be seen, checked by axe and removed by key presses while another one is sent,
// even on a busy machine.
const UPLOAD_DELAY_MS = 10000;

const rowStates = (app) =>
  app.execute(`return Object.fromEntries([...document.querySelectorAll("li[data-status]")]
    .map((row) => [row.querySelector("p").textContent, row.dataset.status]))`);
const announced = (app) =>
  app.execute(`return [...document.querySelector('[role="log"]').children].map((line) => line.textContent)`);
const selectedTab = (app) =>
  app.execute(`return document.querySelector('[role="tab"][aria-selected="true"]').textContent`);
const activeText = (app) => app.execute("return document.activeElement?.textContent.trim() ?? ''");

async function assertFocusShows(app, where) {
  const focused = await focusedElement(app);
  assert.ok(focused.shown, `the focus does not show on ${focused.name} (${where})`);
  return focused.name;
}

/** Moves to the tab `name` with the arrow keys from the selected one, as a keyboard user does. */
async function goToTab(app, name) {
  const order = ["Upload", "History", "Patients"];
  await tabTo(app, '[role="tab"][aria-selected="true"]', { back: true, limit: 120 });
  const steps = order.indexOf(name) - order.indexOf(await selectedTab(app));
  for (let i = 0; i < Math.abs(steps); i++) await pressKeys(app, steps > 0 ? Key.ArrowRight : Key.ArrowLeft);
  await app.waitFor(async () => (await selectedTab(app)) === name, { message: `the ${name} tab` });
  await assertFocusShows(app, `the ${name} tab`);
}

function makePhoto(path) {
  execFileSync("convert", ["-size", "160x100", "xc:#6d28d9", path]);
}

let service;
before(async () => {
  service = await startService({ args: ["--upload-delay", String(UPLOAD_DELAY_MS)] });
});
after(() => service?.stop());

describe("given the app driven by the keyboard alone", () => {
  let app;
  before(async () => {
    // One file at a time, so that the queue shows a row in each state at once.
    app = await startApp({ preferences: { filesAtOnce: 1 } });
  });
  after(() => app?.quit());

  test("the sign-in screen is clean, and the user signs in with Tab, typing and Enter", async () => {
    await app.waitForElement("#email");
    await assertAccessible(app, "the sign-in screen");
    await tabTo(app, "#email");
    await typeKeys(app, demoUser.email);
    await tabTo(app, "#password");
    await typeKeys(app, demoUser.password);
    await pressKeys(app, Key.Enter);
    await app.waitForElement(ZONE);
  });

  test("each tab is clean, and the arrow keys move between them", async () => {
    await app.waitForElement('[aria-labelledby="recent-uploads-heading"] li');
    await assertAccessible(app, "the Upload tab");
    await goToTab(app, "History");
    await app.waitForElement('nav[aria-label="Pagination"]');
    await assertAccessible(app, "the History tab");
    await goToTab(app, "Patients");
    await app.waitForElement("[data-patient-id]");
    await assertAccessible(app, "the Patients tab");
    await goToTab(app, "Upload");
    await app.waitForElement(ZONE);
  });

  test("the preferences are clean, Ctrl+, opens them over any screen, Tab reaches every setting with the focus showing, and Escape gives the focus back", async () => {
    await tabTo(app, '[role="tab"][aria-selected="true"]', { back: true, limit: 120 });
    // The shortcut belongs to the window's menu: GTK takes it before the page, so it is pressed in the window.
    await x11("xdotool", ["mousemove", "0", "0"]);
    await x11("xdotool", ["mousemove", "640", "450"]);
    await x11("xdotool", ["key", "ctrl+comma"]);
    await app.waitForElement('[role="dialog"]', { text: "Preferences" });
    await assertDialogAccessible(app, "the Preferences dialog");
    assert.equal(await app.execute("return document.activeElement.tagName"), "SELECT");
    await assertFocusShows(app, "the first setting");
    await tabTo(app, 'input[type="checkbox"]');
    await pressKeys(app, Key.Space);
    await app.waitFor(() => app.execute("return document.activeElement.getAttribute('inputmode') === 'decimal'"), {
      message: "the focus in the limit's field",
    });
    await assertFocusShows(app, "the limit's field");
    await typeKeys(app, "fast");
    await pressKeys(app, Key.Enter);
    await app.waitForElement('[role="dialog"] p', { text: "as a number of Mbit/s" });
    await assertAccessible(app, "the Preferences dialog with a refused limit");
    await tabTo(app, "button", { text: "Save" });
    await pressKeys(app, Key.Escape);
    await app.waitFor(() => app.execute(`return !document.querySelector('[role="dialog"]')`), {
      message: "the preferences to close",
    });
    assert.equal(await selectedTab(app), "Upload");
    assert.equal(await app.execute("return document.activeElement.getAttribute('role')"), "tab");
    await assertFocusShows(app, "the tab after the preferences closed");
  });

  test("the drop zone says what it takes, and Enter and Space open the file dialog", async () => {
    const zone = await app.execute(
      `const z = document.querySelector(arguments[0]);
      return { description: document.getElementById(z.getAttribute("aria-describedby"))?.textContent, text: z.innerText };`,
      ZONE,
    );
    assert.match(
      zone.description,
      /images, PDF and Word documents, STL models, DICOM files and ZIP archives, up to 25 MB/,
    );
    const label = await app.cmd("GET", `/element/${await app.find(ZONE)}/computedlabel`);
    assert.equal(label.replace(/\s+/g, " "), zone.text.replace(/\s+/g, " ").trim());

    // Under WebDriver the web view shows no dialog: the input's click is what opens it for a user.
    await app.execute(`window.__fileDialogOpened = 0;
      document.addEventListener("click", (e) => { if (e.target.matches("input[type=file]")) window.__fileDialogOpened++; }, true);`);
    await tabTo(app, ZONE);
    await pressKeys(app, Key.Enter);
    assert.equal(await app.execute("return window.__fileDialogOpened"), 1);
    // What the host asks the page for when it shows the dialog: the zone's type filter.
    assert.match(await app.execute("return window.__tarnwickFileInputAccept()"), /^image\/\*,.*\.dcm$/);
    await pressKeys(app, Key.Space);
    assert.equal(await app.execute("return window.__fileDialogOpened"), 2);
    // A dialog dismissed gives the window its focus back, which is how the zone learns that no file is
    // coming and takes drops again.
    await app.execute(`window.dispatchEvent(new FocusEvent("focus"))`);
    await sleep(400);
  });

  test("the picker is clean and takes its patient by the arrow keys and Enter; the queue is clean in every state, its rows removed and cleared by keys, and heard", async () => {
    const dir = scratchDir("a11y");
    makePhoto(join(dir, "a.png"));
    for (const name of ["b.pdf", "c.pdf", "d.pdf"]) writeFileSync(join(dir, name), `%PDF-1.4\n%${name}\n%%EOF\n`);
    const [x, y] = await screenPointOf(app, ZONE);
    await dragFiles(
      ["a.png", "b.pdf", "c.pdf", "d.pdf"].map((name) => join(dir, name)),
      x,
      y,
    );
    await app.waitForElement("[cmdk-item]");
    // Gone before its turn: its row fails with the host's words.
    rmSync(join(dir, "b.pdf"));
    await assertDialogAccessible(app, "the patient picker");
    assert.equal(await app.execute("return document.activeElement.placeholder"), "Search patients...");
    const highlighted = () =>
      app.execute(`return document.querySelector('[cmdk-item][aria-selected="true"]')?.textContent`);
    const rows = await app.execute(
      `return [...document.querySelectorAll("[cmdk-item]")].map((row) => row.textContent)`,
    );
    assert.equal(await highlighted(), rows[0]);
    await pressKeys(app, Key.ArrowDown, Key.ArrowDown, Key.ArrowDown, Key.ArrowUp);
    assert.equal(await highlighted(), rows[2]);
    await pressKeys(app, Key.End);
    assert.equal(await highlighted(), rows.at(-1));
    await pressKeys(app, Key.Home, Key.ArrowDown);
    assert.equal(await highlighted(), rows[1]);
    const patientName = await app.execute(
      `return document.querySelector('[cmdk-item][aria-selected="true"] .font-medium').textContent`,
    );
    await pressKeys(app, Key.Enter);
    await app.waitFor(() => app.execute(`return !document.querySelector('[role="dialog"]')`), {
      message: "the picker to close",
    });
    // The rows come once the checks before upload are done, at the next frame.
    assert.match(
      await app.waitFor(() => app.execute(`return document.querySelector("li[data-status]")?.innerText`), {
        message: "the queue's first row",
      }),
      new RegExp(patientName),
    );
    // The zone is off while the files go up: the keyboard is on the queue instead.
    await app.waitFor(() => app.execute(`return document.activeElement.id === "upload-queue-heading"`), {
      message: "the focus on the queue",
    });
    await assertFocusShows(app, "the queue after the picker closed");

    const states = await app.waitFor(
      async () => {
        const now = await rowStates(app);
        return now["a.png"] === "completed" && now["c.pdf"] === "uploading" ? now : null;
      },
      { timeout: 30000, message: "a row in each state" },
    );
    assert.deepEqual(states, { "a.png": "completed", "b.pdf": "error", "c.pdf": "uploading", "d.pdf": "pending" });
    await assertAccessible(app, "the queue with rows completed, failed, uploading and pending");

    await tabTo(app, 'button[aria-label="Remove d.pdf"]');
    await pressKeys(app, Key.Enter);
    // The queue redraws at the next frame.
    await app.waitFor(async () => (await rowStates(app))["d.pdf"] === undefined, { message: "the row to go" });
    // The removed row's button is gone; the focus stays in the queue, where it can be seen.
    assert.ok(await app.execute(`return !!document.activeElement.closest('[aria-labelledby="upload-queue-heading"]')`));
    await assertFocusShows(app, "after removing a row");

    await app.waitFor(async () => (await rowStates(app))["c.pdf"] === "completed", {
      timeout: 30000,
      message: "the last upload",
    });
    await app.waitFor(async () => (await announced(app)).length === 4, { message: "the run's end to be announced" });
    assert.deepEqual(await announced(app), [
      "a.png uploaded",
      "b.pdf failed: File not found",
      "c.pdf uploaded",
      "All uploads finished: 2 uploaded, 1 failed",
    ]);
    assert.equal(
      await app.execute(`return document.querySelector('[role="log"]').getAttribute("aria-live")`),
      "polite",
    );

    await tabTo(app, "button", { text: "Clear completed" });
    await pressKeys(app, Key.Space);
    await app.waitFor(async () => Object.keys(await rowStates(app)).length === 1, {
      message: "the completed rows to go",
    });
    assert.deepEqual(await rowStates(app), { "b.pdf": "error" });
    await assertFocusShows(app, "after clearing completed rows");
  });

  test("the history pages by Enter, the focus moving to the pager button still enabled", async () => {
    await goToTab(app, "History");
    const pager = () => app.execute(`return document.querySelector('nav[aria-label="Pagination"] span').textContent`);
    await app.waitFor(async () => (await pager()) === "Page 1 of 2", { message: "page 1" });
    await tabTo(app, 'nav[aria-label="Pagination"] button', { text: "Next", limit: 120 });
    await pressKeys(app, Key.Enter);
    await app.waitFor(async () => (await pager()) === "Page 2 of 2", { message: "page 2" });
    assert.equal(await activeText(app), "Previous");
    await assertFocusShows(app, "Previous on the last page");
    await pressKeys(app, Key.Enter);
    await app.waitFor(async () => (await pager()) === "Page 1 of 2", { message: "page 1 again" });
    assert.equal(await activeText(app), "Next");
  });

  test("a patient is opened with Enter and left with Back, the focus back on their row", async () => {
    await goToTab(app, "Patients");
    await app.waitForElement("[data-patient-id]");
    await tabTo(app, "[data-patient-id]");
    const id = await app.execute("return document.activeElement.dataset.patientId");
    const name = await app.execute(`return document.activeElement.querySelector(".font-medium").textContent`);
    await pressKeys(app, Key.Enter);
    await app.waitForElement("h2", { text: name });
    assert.equal(await activeText(app), "Back");
    await assertFocusShows(app, "Back in an open patient");
    await app.waitFor(
      () => app.execute(`return !document.querySelector('[data-testid="patient-files-placeholder"]')`),
      {
        message: "the patient's files",
      },
    );
    await assertAccessible(app, "an open patient");
    await pressKeys(app, Key.Enter);
    await app.waitForElement("[data-patient-id]");
    assert.equal(await app.execute("return document.activeElement.dataset.patientId ?? null"), id);
    await assertFocusShows(app, "the patient's row after Back");
  });

  test("the preview is clean, zooms with +, - and 0, and Escape closes it with the focus back on its picture", async () => {
    await goToTab(app, "Upload");
    await app.waitForElement('[aria-labelledby="recent-uploads-heading"] button[aria-label^="Preview"]');
    await tabTo(app, 'button[aria-label^="Preview"]', { limit: 80 });
    const picture = await app.execute("return document.activeElement.getAttribute('aria-label')");
    await pressKeys(app, Key.Enter);
    await assertDialogAccessible(app, "the preview");
    assert.ok(await app.execute(`return document.querySelector('[role="dialog"]').contains(document.activeElement)`));
    const scale = () => app.execute(`return document.querySelector('[role="dialog"] [data-scale]').dataset.scale`);
    await pressKeys(app, "+", "+");
    assert.equal(await scale(), "2.719");
    await pressKeys(app, "-");
    assert.equal(await scale(), "1.649");
    await pressKeys(app, "0");
    assert.equal(await scale(), "1");
    await pressKeys(app, Key.Escape);
    await app.waitFor(() => app.execute(`return !document.querySelector('[role="dialog"]')`), {
      message: "the preview to close",
    });
    assert.equal(await app.execute("return document.activeElement.getAttribute('aria-label')"), picture);
    await assertFocusShows(app, "the picture after the preview closed");
  });
});

describe("given the app driven by the mouse", () => {
  test("the focus moved for keyboard users draws no ring: the screens look as they did", async () => {
    const app = await startApp();
    const ringShown = () => app.execute("return document.activeElement.matches(':focus-visible')");
    try {
      await signIn(app);
      await app.click(await app.waitForElement('[role="tab"]', { text: "Patients" }));
      await app.click(await app.waitForElement("[data-patient-id]"));
      await app.waitFor(async () => (await activeText(app)) === "Back", { message: "the focus on Back" });
      assert.equal(await ringShown(), false);
      await app.click(await app.waitForElement("button", { text: "Back" }));
      await app.waitFor(() => app.execute("return !!document.activeElement.dataset.patientId"), { message: "the row" });
      assert.equal(await ringShown(), false);
    } finally {
      await app.quit();
    }
  });
});

describe("given rows left interrupted by the app's end", () => {
  test("the queue is clean, and Discard takes them away by the keyboard", async () => {
    const dataHome = scratchDir("app-data");
    let app = await startApp({ dataHome });
    const dir = scratchDir("a11y-interrupted");
    const paths = ["e.pdf", "f.pdf"].map((name) => join(dir, name));
    for (const path of paths) writeFileSync(path, "%PDF-1.4\n%interrupted\n%%EOF\n");
    try {
      await signIn(app);
      await app.waitForElement(ZONE);
      const [x, y] = await screenPointOf(app, ZONE);
      await dragFiles(paths, x, y);
      await app.waitForElement("[cmdk-item]");
      await pressKeys(app, Key.Enter);
      await app.waitFor(async () => (await rowStates(app))["e.pdf"] === "uploading", { message: "the first upload" });
    } finally {
      await app.kill();
    }
    app = await startApp({ dataHome });
    try {
      await app.waitFor(async () => Object.values(await rowStates(app)).includes("interrupted"), {
        timeout: 30000,
        message: "the interrupted rows",
      });
      await assertAccessible(app, "the queue with interrupted rows");
      await tabTo(app, "button", { text: "Discard" });
      await pressKeys(app, Key.Enter);
      await app.waitFor(async () => !Object.values(await rowStates(app)).includes("interrupted"), {
        message: "the rows to go",
      });
    } finally {
      await app.quit();
    }
  });
});
