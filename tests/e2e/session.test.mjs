// Signing in, the silent sign-in at the next start, and signing out, against the demo service.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { demoUser, scratchDir, signIn, startApp, startService, waitFor } from "./harness.mjs";

const settingsFile = (dataHome) => join(dataHome, "co.tarnwick.uploader", "settings.json");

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
      await waitFor(() => existsSync(settingsFile(dataHome)) && readFileSync(settingsFile(dataHome), "utf8").includes(demoUser.email), {
        message: "the remembered e-mail on disk",
      });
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
});
