// The app among other desktop apps: one instance per session, and a desktop notification when an upload run
// ends out of the user's sight.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, test } from "node:test";
import { buildDir, DROP_ZONE as ZONE, launchApp, signIn, startApp, startService, waitFor, x11 } from "./harness.mjs";

const WINDOW_NAME = "^Tarnwick Uploader$";
const windowsShown = async () =>
  (await x11("xdotool", ["search", "--onlyvisible", "--name", WINDOW_NAME]).catch(() => ""))
    .split("\n")
    .filter(Boolean);
const hasFocus = (app) => app.execute("return document.hasFocus()");

// Without a window manager the focus follows the pointer: off the window is away from it.
async function lookAway(app) {
  await x11("xdotool", ["mousemove", "0", "0"]);
  await waitFor(async () => !(await hasFocus(app)), { timeout: 5000, message: "the window to lose the focus" });
}
async function lookAt(app) {
  await x11("xdotool", ["mousemove", "0", "0"]);
  await x11("xdotool", ["mousemove", "640", "450"]);
  await waitFor(() => hasFocus(app), { timeout: 5000, message: "the window to have the focus" });
}

/** A freedesktop.org notification server on the test run's session bus, recording what it is asked to show. */
async function startNotificationServer() {
  const child = spawn(join(buildDir, "tests", "shell", "e2e_notification_server"), [], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const notices = [];
  const closed = [];
  let ready = false;
  createInterface({ input: child.stdout }).on("line", (line) => {
    if (line === "ready") ready = true;
    else if (line.startsWith("closed ")) closed.push(Number(line.slice(7)));
    else notices.push(JSON.parse(line));
  });
  await waitFor(() => ready || child.exitCode !== null, { message: "the notification server" });
  assert.equal(child.exitCode, null, "the notification server could not take its name");
  return {
    notices,
    closed,
    click: (id) => child.stdin.write(`click ${id}\n`),
    stop: () => child.kill("SIGTERM"),
  };
}

/**
 * Drops `files` on the Upload tab, picks the patient and waits for the queue to finish. A file given `bytes`
 * carries that many and tells the interface it has `size`: the service, not the interface, then refuses it.
 */
async function uploadTo(app, patient, files) {
  const rowsBefore = (await app.findAll("li[data-status]")).length;
  await app.run(
    `const [files] = args;
     const data = new DataTransfer();
     for (const { name, size, bytes } of files) {
       const file = new File([bytes ? new Uint8Array(bytes) : "%PDF-1.4\\n%%EOF\\n"], name, { type: "application/pdf" });
       if (size) Object.defineProperty(file, "size", { value: size });
       data.items.add(file);
     }
     document.querySelector('${ZONE}')
       .dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: data }));`,
    files,
  );
  const search = await app.waitForElement('input[placeholder="Search patients..."]');
  // The picker keeps the last search: select it all (Control+A) and type over it.
  await app.type(search, "\uE009a\uE000");
  await app.type(search, patient.split(" ")[0]);
  await app.click(await app.waitForElement("[cmdk-item]", { text: patient }));
  await app.waitFor(
    () =>
      app.execute(
        `const rows = [...document.querySelectorAll("li[data-status]")];
         return rows.length === arguments[0] && rows.every((row) => ["completed", "error"].includes(row.dataset.status));`,
        rowsBefore + files.length,
      ),
    { timeout: 60000, message: "the run to end" },
  );
}

describe("given the app running under the driver", () => {
  let app;
  before(async () => {
    app = await startApp();
  });
  after(() => app?.quit());

  test("a second start raises the running window and ends at once with status 0", async () => {
    const windows = await windowsShown();
    await lookAway(app);

    // The plain binary, as a desktop launcher starts it, with the same data folders and session bus.
    const started = Date.now();
    const second = launchApp({ dataHome: app.dataHome });
    const result = await Promise.race([
      second.exited,
      new Promise((_, reject) => setTimeout(() => reject(new Error("the second start did not end")), 15000)),
    ]);
    assert.deepEqual({ code: result.code, signal: result.signal }, { code: 0, signal: null }, result.stderr);
    assert.ok(Date.now() - started < 5000, `the second start took ${Date.now() - started} ms`);

    await waitFor(() => hasFocus(app), { timeout: 5000, message: "the running window to be raised" });
    assert.deepEqual(await windowsShown(), windows);
    assert.equal(await app.title(), "Tarnwick Uploader");
  });
});

describe("given a signed-in user whose upload run ends", () => {
  let notifications;
  let service;
  let app;
  before(async () => {
    notifications = await startNotificationServer();
    service = await startService();
    app = await startApp();
    await signIn(app);
    await app.waitForElement(ZONE);
  });
  after(async () => {
    await app?.quit();
    await service?.stop();
    notifications?.stop();
  });

  test("in view it is not announced; out of sight it is, and clicking the notice raises the window", async () => {
    await lookAt(app);
    await uploadTo(app, "Pieter van der Berg", [{ name: "e2e-in-view.pdf" }]);
    // The rows end a moment before the run does (the listing cache is emptied first, then the host is
    // told): stay in view until the run's end has reached the host.
    await sleep(2000);

    await lookAway(app);
    await uploadTo(app, "Pieter van der Berg", [
      { name: "e2e-away.pdf" },
      { name: "e2e-away-too-big.pdf", size: 4096, bytes: 25 * 1024 * 1024 + 1 },
    ]);
    const notice = await waitFor(() => notifications.notices[0], { message: "a notification" });
    assert.deepEqual(
      { ...notice, id: undefined },
      {
        appName: "Tarnwick Uploader",
        summary: "1 uploaded, 1 failed for Pieter van der Berg",
        body: "",
        actions: ["default", ""],
        desktopEntry: "co.tarnwick.uploader",
        id: undefined,
      },
    );
    // The run that ended in view asked for none: this is the only one.
    assert.equal(notifications.notices.length, 1);

    notifications.click(notice.id);
    await waitFor(() => hasFocus(app), { timeout: 5000, message: "the window to be raised" });
  });
});

describe("given a notice of a run that ended out of sight", () => {
  let notifications;
  let service;
  let app;
  before(async () => {
    notifications = await startNotificationServer();
    service = await startService();
    app = await startApp();
    await signIn(app);
    await app.waitForElement(ZONE);
  });
  after(async () => {
    await app?.quit();
    await service?.stop();
    notifications?.stop();
  });

  test("it names a patient: it is taken away once the user is back at the window, and at sign-out", async () => {
    for (const [i, end] of ["look at the window", "sign out"].entries()) {
      await lookAway(app);
      const before = notifications.notices.length;
      await uploadTo(app, "Pieter van der Berg", [{ name: `e2e-withdrawn-${i}.pdf` }]);
      const notice = await waitFor(() => notifications.notices[before], { message: "a notification" });
      await sleep(500);
      assert.ok(!notifications.closed.includes(notice.id), "withdrawn while the user was away");
      if (end === "look at the window") {
        await lookAt(app);
      } else {
        // Signed out from away (a click through the driver moves no pointer): no focus comes back meanwhile.
        await app.click(await app.find('button[aria-label="Sign out"]'));
        await app.waitForElement("#email");
        assert.equal(await hasFocus(app), false);
      }
      await waitFor(() => notifications.closed.includes(notice.id), {
        timeout: 5000,
        message: `the notice withdrawn (${end})`,
      });
    }
  });
});
