// The Preferences dialog of the real app: opened by Ctrl+, and by the application menu in the real window,
// its two settings changed by the keyboard, and kept across a restart and a sign-out, in preferences.json.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, test } from "node:test";
import {
  dialogsGone,
  DROP_ZONE,
  Key,
  pressKeys,
  scratchDir,
  signIn,
  startApp,
  startService,
  typeKeys,
  waitFor,
  x11,
} from "./harness.mjs";

const preferencesFile = (dataHome) => join(dataHome, "co.tarnwick.uploader", "preferences.json");
const kept = (dataHome) =>
  existsSync(preferencesFile(dataHome)) ? JSON.parse(readFileSync(preferencesFile(dataHome), "utf8")) : null;

const DIALOG = '[role="dialog"]';
const LIMIT = `${DIALOG} input[aria-label="Upload speed limit in Mbit/s"]`;

/** What the open dialog shows. */
const shown = (app) =>
  app.execute(
    `const d = document.querySelector(arguments[0]);
    return d && { title: d.querySelector("h2")?.textContent, files: d.querySelector("select").value,
      limited: d.querySelector('input[type="checkbox"]').checked,
      limit: d.querySelector('input[aria-label="Upload speed limit in Mbit/s"]').value,
      focused: document.activeElement === d.querySelector("select") };`,
    DIALOG,
  );

/** Presses `keys` in the app's window as the keyboard does, through GTK and its accelerators. */
async function keyInWindow(keys) {
  // Without a window manager the keyboard follows the pointer.
  await x11("xdotool", ["mousemove", "0", "0"]);
  await x11("xdotool", ["mousemove", "640", "450"]);
  await x11("xdotool", ["key", keys]);
}

async function openByShortcut(app) {
  await keyInWindow("ctrl+comma");
  await app.waitForElement(DIALOG, { text: "Preferences" });
}

/** Chooses Preferences… in the application menu (the menu bar's first item) with the pointer and the arrow keys. */
async function openByMenu(app) {
  const [x, y, barHeight] = await app.execute(
    "return [window.screenX, window.screenY, window.outerHeight - window.innerHeight]",
  );
  await x11("xdotool", ["mousemove", String(x + 40), String(y + Math.round(barHeight / 2))]);
  await sleep(200);
  await x11("xdotool", ["click", "1"]);
  await sleep(500);
  // About, then Preferences…: separators are passed over.
  await x11("xdotool", ["key", "Down", "Down", "Return"]);
  await app.waitForElement(DIALOG, { text: "Preferences" });
}

async function closeByEscape(app) {
  await pressKeys(app, Key.Escape);
  await dialogsGone(app);
}

let service;
before(async () => {
  service = await startService();
});
after(() => service?.stop());

describe("given a computer whose preferences were never changed", () => {
  const dataHome = scratchDir("preferences-data");

  test("Ctrl+, opens them on the sign-in screen with the defaults, and Escape gives the focus back", async () => {
    const app = await startApp({ dataHome });
    try {
      const email = await app.waitForElement("#email");
      await app.click(email);
      await openByShortcut(app);
      assert.deepEqual(await shown(app), {
        title: "Preferences",
        files: "4",
        limited: false,
        limit: "",
        focused: true,
      });
      await closeByEscape(app);
      assert.equal(await app.execute("return document.activeElement?.id"), "email");
      assert.equal(kept(dataHome), null, "nothing is written before a change");
    } finally {
      await app.quit();
    }
  });

  // The dialog opened by Ctrl+, shows the settings the first session saved, and closes by Escape.
  const showsKept = async (app) => {
    await openByShortcut(app);
    assert.deepEqual(await shown(app), {
      title: "Preferences",
      files: "2",
      limited: true,
      limit: "2.5",
      focused: true,
    });
    await closeByEscape(app);
  };

  test("both settings changed by the keyboard are kept across a restart, a sign-out and a sign-in", async () => {
    let app = await startApp({ dataHome });
    try {
      await signIn(app);
      await app.waitForElement(DROP_ZONE);
      await openByMenu(app);
      assert.equal((await shown(app)).focused, true);
      // The select takes the first letter typed, as a list of options does.
      await typeKeys(app, "2");
      await pressKeys(app, Key.Tab, Key.Space);
      await waitFor(async () => app.execute("return document.activeElement?.matches(arguments[0])", LIMIT), {
        message: "the focus in the limit's field",
      });
      // A refused limit keeps the dialog open and says why.
      await typeKeys(app, "0");
      await pressKeys(app, Key.Enter);
      await app.waitForElement(`${DIALOG} p`, { text: "The speed limit must be more than 0 Mbit/s." });
      await pressKeys(app, "\uE003"); // Backspace
      await typeKeys(app, "2.5");
      await pressKeys(app, Key.Enter);
      await dialogsGone(app);
      await waitFor(() => kept(dataHome)?.filesAtOnce === 2, { message: "preferences.json" });
      assert.deepEqual(kept(dataHome), { filesAtOnce: 2, uploadLimitMbit: 2.5 });
    } finally {
      await app.quit();
    }

    app = await startApp({ dataHome });
    try {
      await app.waitForElement(DROP_ZONE);
      await showsKept(app);

      await app.click(await app.find("button[aria-label='Sign out']"));
      await app.waitForElement("#email");
      await openByShortcut(app);
      assert.equal((await shown(app)).files, "2");
      await closeByEscape(app);
      await signIn(app);
      await app.waitForElement(DROP_ZONE);
      await showsKept(app);
    } finally {
      await app.quit();
    }
    assert.deepEqual(kept(dataHome), { filesAtOnce: 2, uploadLimitMbit: 2.5 });
  });
});
