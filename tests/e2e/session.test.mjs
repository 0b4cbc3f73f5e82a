// Signing in, the silent sign-in at the next start, and signing out (also with the keyring locked), against the
// demo service.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { demoUser, scratchDir, signIn, startApp, startService, undoIfEnded, waitFor, x11 } from "./harness.mjs";

const settingsFile = (dataHome) => join(dataHome, "co.tarnwick.uploader", "settings.json");
const settings = (dataHome) =>
  existsSync(settingsFile(dataHome)) ? JSON.parse(readFileSync(settingsFile(dataHome), "utf8")) : {};

// The keyring of the test run (gnome-keyring-daemon on the session bus), seen through the Secret Service.
const LOGIN = "/org/freedesktop/secrets/collection/login";
const secrets = (path, method, ...args) =>
  x11("gdbus", [
    "call",
    "--session",
    "--dest",
    "org.freedesktop.secrets",
    "--object-path",
    path,
    "--method",
    method,
    ...args,
  ]);
// A new daemon given the login password, as the next desktop login starts it.
const unlockCommand = ["gnome-keyring-daemon", ["--replace", "--unlock", "--components=secrets"]];
// Every later test file of the run signs in with this keyring: a file ended while it is locked unlocks it.
const unlockIfEnded = () =>
  undoIfEnded(() => spawnSync(...unlockCommand, { input: "e2e", stdio: ["pipe", "ignore", "ignore"] }));
const keyring = {
  lock: () => secrets("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock", `['${LOGIN}']`),
  locked: async () =>
    (
      await secrets(LOGIN, "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection", "Locked")
    ).includes("true"),
  /** How many items the app's keyring entry for `account` has, found without unlocking anything. */
  async items(account) {
    const found = await secrets(
      "/org/freedesktop/secrets",
      "org.freedesktop.Secret.Service.SearchItems",
      `{'service': 'co.tarnwick.uploader', 'account': '${account}'}`,
    );
    return (found.match(/\/org\/freedesktop\/secrets\/collection\//g) ?? []).length;
  },
  /** Unlocks it as the next desktop login does: a new daemon, given the login password. */
  async unlock() {
    const daemon = spawn(...unlockCommand, { stdio: ["pipe", "ignore", "ignore"] });
    daemon.stdin.end("e2e");
    await new Promise((resolve) => daemon.once("exit", resolve));
    await waitFor(async () => !(await keyring.locked()), { message: "the keyring to be unlocked" });
  },
};
/** The keyring's unlock prompt (gcr-prompter's window), if one is open. */
const unlockPrompt = () => x11("xdotool", ["search", "--onlyvisible", "--class", "gcr-prompter"]).catch(() => "");

describe("given the demo service", () => {
  let service;
  const dataHome = scratchDir("session-data");
  before(async () => {
    service = await startService();
  });
  after(() => service?.stop());

  test("a wrong password shows the service's message and keeps both fields", async () => {
    const app = await startApp({ dataHome });
    try {
      await signIn(app, demoUser.email, "not-the-password");
      const error = await app.waitForElement("#sign-in-error", { text: "Invalid email or password" });
      assert.equal(await app.text(error), "Invalid email or password");
      assert.equal(await app.property(await app.find("#email"), "value"), demoUser.email);
      assert.equal(await app.property(await app.find("#password"), "value"), "not-the-password");
      await app.screenshot(join(scratchDir("shots"), "sign-in-error.png"));
    } finally {
      await app.quit();
    }
  });

  test("signing in shows the shell; the next start signs in silently; signing out forgets the user", async () => {
    let app = await startApp({ dataHome });
    try {
      // An address typed in another letter case is answered with the stored spelling.
      await signIn(app, demoUser.email.toUpperCase());
      await app.waitForElement("[data-testid=user-name]", { text: "Demo Clinician" });
      await app.waitForElement("[data-testid=organization-name]", { text: "Tarnwick Demo Clinic" });
      const token = await app.invoke("get_credentials", { email: demoUser.email });
      assert.equal(token.ok, true);
      assert.match(token.value, /.{16,}/);
      await waitFor(
        () =>
          existsSync(settingsFile(dataHome)) && readFileSync(settingsFile(dataHome), "utf8").includes(demoUser.email),
        {
          message: "the remembered e-mail on disk",
        },
      );
    } finally {
      await app.quit();
    }

    app = await startApp({ dataHome });
    try {
      // No sign-in screen: the shell appears with the user from the keyring.
      await app.waitForElement("[data-testid=user-name]", { text: "Demo Clinician" });
      assert.equal((await app.findAll("#password")).length, 0);
      await app.click(await app.find("button[aria-label='Sign out']"));
      const emailField = await app.waitForElement("#email");
      assert.equal(await app.property(emailField, "value"), "");
      assert.deepEqual(await app.invoke("get_credentials", { email: demoUser.email }), { ok: true, value: null });
      await waitFor(() => !readFileSync(settingsFile(dataHome), "utf8").includes(demoUser.email), {
        message: "the remembered e-mail removed",
      });
    } finally {
      await app.quit();
    }
  });

  test("a sign-out with the keyring locked and its prompt dismissed forgets the user; a later start deletes the item", async () => {
    const home = scratchDir("locked-keyring-data");
    let keptUnlocked;
    let app = await startApp({ dataHome: home });
    try {
      await signIn(app);
      await app.waitForElement("[data-testid=user-name]", { text: "Demo Clinician" });
      await waitFor(() => settings(home).email === demoUser.email, { message: "the remembered e-mail on disk" });
      assert.equal(await keyring.items(demoUser.email), 1);

      keptUnlocked = unlockIfEnded();
      await keyring.lock();
      assert.equal(await keyring.locked(), true);
      await app.click(await app.find("button[aria-label='Sign out']"));
      // The keyring asks for its password to delete the item; the sign-in screen is there before it is answered.
      const prompt = await waitFor(unlockPrompt, { message: "the keyring's unlock prompt" });
      await app.waitForElement("#email", { timeout: 5000 });
      assert.ok(await unlockPrompt(), "the prompt is still open while the sign-in screen shows");
      // Dismissed as a user does, with Escape. Without a window manager the focus is given by hand, and a
      // key pressed before the prompt has taken it is lost: pressed again until the prompt has gone.
      await waitFor(
        async () => {
          await x11("xdotool", ["windowfocus", prompt.split("\n")[0]]).catch(() => {});
          await x11("xdotool", ["key", "--clearmodifiers", "Escape"]);
          return !(await unlockPrompt());
        },
        { interval: 500, message: "the prompt to be dismissed" },
      );

      await waitFor(() => settings(home).keychainDeletionsDue?.[0] === demoUser.email, {
        message: "the item listed for a later start",
      });
      assert.deepEqual(settings(home), { keychainDeletionsDue: [demoUser.email] });
      assert.equal(await keyring.items(demoUser.email), 1);
    } finally {
      try {
        await app.quit();
      } finally {
        await keyring.unlock();
        keptUnlocked?.();
      }
    }

    app = await startApp({ dataHome: home });
    try {
      // No silent sign-in: the address was forgotten. The keyring answers now, so the item goes.
      await app.waitForElement("#email");
      await waitFor(async () => (await keyring.items(demoUser.email)) === 0, { message: "the keyring item deleted" });
      await waitFor(() => settings(home).keychainDeletionsDue === undefined, { message: "the list emptied" });
      assert.equal((await app.findAll("[data-testid=user-name]")).length, 0);
      assert.equal(await app.property(await app.find("#email"), "value"), "");
    } finally {
      await app.quit();
    }
  });
});
