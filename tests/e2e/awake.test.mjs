// The computer stays awake while files go: the app asks the desktop not to suspend during an upload run and
// lets go after it, as seen by stand-ins on the test run's session bus (desktop_inhibitors.py): GNOME's
// session manager, which GTK asks, and, where no session manager answers, logind.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import {
  dragFiles,
  DROP_ZONE,
  pickPatient,
  queueSettles,
  rowStatuses,
  scratchDir,
  screenPointOf,
  serviceClient,
  signIn,
  startApp,
  startService,
  waitFor,
} from "./harness.mjs";

const fakes = join(dirname(fileURLToPath(import.meta.url)), "desktop_inhibitors.py");
// Long enough for a file's upload to be seen under way.
const UPLOAD_DELAY_MS = 1500;
const PATIENT = "Pieter van der Berg";

/** Starts a stand-in (`role`: "session-manager" or "logind") and answers it once it owns its name. */
async function startStandIn(role) {
  const log = join(scratchDir(role), "calls.jsonl");
  writeFileSync(log, "");
  // The system's python3, which python3-gi belongs to.
  const child = spawn("/usr/bin/python3", [fakes, role, log], { stdio: ["ignore", "pipe", "inherit"] });
  await new Promise((resolve, reject) => {
    child.stdout.on("data", (text) => String(text).includes("ready") && resolve());
    child.once("exit", (code) => reject(new Error(`the ${role} stand-in ended with ${code}`)));
  });
  return {
    calls: () =>
      existsSync(log)
        ? readFileSync(log, "utf8")
            .split("\n")
            .filter(Boolean)
            .map((line) => JSON.parse(line))
        : [],
    async stop() {
      if (child.exitCode !== null) return;
      child.kill("SIGTERM");
      await new Promise((resolve) => child.once("exit", resolve));
    },
  };
}

/**
 * Drops three small PDFs named after `prefix` on the Upload tab for the patient (names the patient has not
 * got, so the checks before the run ask nothing); answers when the first one is on its way.
 */
async function dropThreeFiles(app, prefix) {
  const dir = scratchDir("awake");
  const paths = ["a", "b", "c"].map((name) => join(dir, `${prefix}-${name}.pdf`));
  for (const path of paths) writeFileSync(path, `%PDF-1.4\n%${path}\n%%EOF\n`);
  const [x, y] = await screenPointOf(app, DROP_ZONE);
  await dragFiles(paths, x, y);
  await pickPatient(app, PATIENT);
  await waitFor(async () => (await rowStatuses(app)).includes("uploading"), { message: "an upload under way" });
}

let service;
before(async () => {
  service = await startService({ args: ["--upload-delay", String(UPLOAD_DELAY_MS)] });
});
after(() => service?.stop());

describe("given a GNOME session manager", () => {
  let sessionManager;
  let app;
  before(async () => {
    sessionManager = await startStandIn("session-manager");
    app = await startApp();
  });
  after(async () => {
    await app?.quit();
    await sessionManager?.stop();
  });

  test("a run holds its inhibitor of suspend, with the reason, from its first upload until it ended", async () => {
    await signIn(app);
    await app.waitForElement(DROP_ZONE);
    const calls = () => sessionManager.calls();
    // GTK registered the app, and nothing is held while nothing is sent.
    assert.equal(calls().filter((c) => c.call === "RegisterClient").length, 1);
    assert.deepEqual(
      calls().filter((c) => c.call === "Inhibit"),
      [],
    );

    const api = await serviceClient();
    const patient = await api.patient(PATIENT);
    const known = (await api.files(patient.id)).map((f) => f.id);
    await dropThreeFiles(app, "gnome");
    const inhibit = await waitFor(() => calls().find((c) => c.call === "Inhibit"), {
      timeout: 5000,
      message: "Inhibit at the session manager",
    });
    // The application's id, the window, the reason, and 4: suspending.
    assert.equal(inhibit.args[0], "co.tarnwick.uploader");
    assert.equal(inhibit.args[2], "Uploading files");
    assert.equal(inhibit.args[3], 4);
    const cookie = calls().find((c) => c.cookie !== undefined).cookie;

    await queueSettles(app, 3);
    const settled = Date.now() / 1000;
    assert.ok(!calls().some((c) => c.call === "Uninhibit" && c.at < inhibit.at), "not let go before it was taken");
    const uninhibit = await waitFor(() => calls().find((c) => c.call === "Uninhibit"), {
      timeout: 10000,
      message: "Uninhibit after the run",
    });
    assert.deepEqual(uninhibit.args, [cookie]);
    // One hold for the whole run: three files, one after another, never let go between them.
    assert.equal(calls().filter((c) => c.call === "Inhibit").length, 1);
    assert.ok(uninhibit.at - inhibit.at >= UPLOAD_DELAY_MS / 1000, "held for as long as a file takes at least");
    assert.ok(uninhibit.at >= settled - 1, "held until the run's end");
    assert.deepEqual(Object.keys(await api.storedSince(patient.id, known)).sort(), [
      "gnome-a.pdf",
      "gnome-b.pdf",
      "gnome-c.pdf",
    ]);
  });
});

describe("given no session manager, with logind", () => {
  let logind;
  let app;
  before(async () => {
    logind = await startStandIn("logind");
    app = await startApp({ env: { TARNWICK_TEST_LOGIND_ON_SESSION_BUS: "1" } });
  });
  after(async () => {
    await app?.quit();
    await logind?.stop();
  });

  test("a run holds a blocking sleep inhibitor of logind, and closes its descriptor after the run", async () => {
    await signIn(app);
    await app.waitForElement(DROP_ZONE);
    assert.deepEqual(logind.calls(), [], "nothing is held while nothing is sent");
    await dropThreeFiles(app, "logind");
    const inhibit = await waitFor(() => logind.calls().find((c) => c.call === "Inhibit"), {
      timeout: 5000,
      message: "Inhibit at logind",
    });
    assert.deepEqual(inhibit.args, ["sleep", "Tarnwick Uploader", "Uploading files", "block"]);
    assert.ok(!logind.calls().some((c) => c.released), "held while the files go");

    await queueSettles(app, 3);
    const released = await waitFor(() => logind.calls().find((c) => c.released === 1), {
      timeout: 10000,
      message: "the inhibitor's descriptor closed",
    });
    assert.ok(released.at - inhibit.at >= UPLOAD_DELAY_MS / 1000, "held for as long as a file takes at least");
    assert.equal(logind.calls().filter((c) => c.call === "Inhibit").length, 1);
  });
});
