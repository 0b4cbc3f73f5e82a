// The window, the embedded interface, the bridge's refusals and how the app ends.
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launchApp, scratchDir, startApp, waitFor, x11 } from "./harness.mjs";

describe("given the app's window", () => {
  let app;
  before(async () => {
    app = await startApp();
  });
  after(() => app?.quit());

  test("it shows the entry document as text/html under the product's title", async () => {
    assert.equal(await app.title(), "Tarnwick Uploader");
    const page = await app.run(`
      const r = await fetch(location.origin + "/");
      return { type: r.headers.get("Content-Type"), csp: r.headers.get("Content-Security-Policy"),
               text: await r.text(), origin: location.origin, root: !!document.getElementById("root") };`);
    assert.equal(page.type, "text/html");
    assert.equal(page.csp, null);
    assert.equal(page.origin, "tarnwick://localhost");
    assert.ok(page.root);
    assert.match(page.text, /<div id="root"><\/div>/);
  });

  test("a client-side route gets the entry document", async () => {
    await app.navigate("tarnwick://localhost/patients/42");
    await app.waitFor(() => app.execute("return document.readyState === 'complete'"));
    assert.equal(await app.url(), "tarnwick://localhost/patients/42");
    assert.equal(await app.title(), "Tarnwick Uploader");
    assert.ok(await app.execute("return !!document.getElementById('root') && !!window.__TARNWICK__"));
  });

  test("the bridge refuses commands outside the permission set and unknown ones", async () => {
    const cases = [
      ["plugin:window|close", "Command plugin:window|close not allowed by ACL"],
      ["plugin:window|title", "Command title not found"],
      ["open_everything", "Command open_everything not found"],
      [
        "get_credentials",
        "invalid args `email` for command `get_credentials`: command get_credentials missing required key email",
      ],
    ];
    for (const [name, text] of cases) {
      assert.deepEqual(await app.invoke(name, {}), { ok: false, value: text }, name);
    }
  });

  test("malformed calls get a clear failure text", async () => {
    const outcomes = await app.run(`
      const b = window.__TARNWICK__;
      const send = async (name, body) => {
        const r = await fetch(b.commandBase + name, { method: "POST", headers: { "X-Tarnwick-Key": b.key }, body });
        return r.json();
      };
      const frame = (text) => {
        const json = new TextEncoder().encode(text);
        const body = new Uint8Array(4 + json.length);
        new DataView(body.buffer).setUint32(0, json.length);
        body.set(json, 4);
        return body;
      };
      return [
        await send("get_credentials", new Uint8Array([0, 0])),
        await send("get_credentials", new Uint8Array([0, 0, 0, 9, 123])),
        await send("get_credentials", frame("{not json")),
        await send("get_credentials", frame("[1, 2]")),
        await send("get_credentials", frame('{"a":' + "[".repeat(100000) + "]".repeat(100000) + "}")),
        await send("x".repeat(5000), frame("{}")),
      ];`);
    assert.equal(outcomes[0], "invalid command call: the body is missing");
    assert.equal(outcomes[1], "invalid command call: the body is truncated");
    assert.match(outcomes[2], /^invalid command arguments: .*parse error/);
    assert.equal(outcomes[3], "invalid command arguments: expected a JSON object");
    assert.equal(outcomes[4], "invalid command arguments: arguments nested too deeply");
    assert.match(outcomes[5], /^Command x+ not found$/);
  });

  test("the credential commands store, read and delete a token in the keyring", async () => {
    const email = "Round.Trip@example.com";
    assert.deepEqual(await app.invoke("store_credentials", { email, token: "tok-1" }), { ok: true, value: null });
    assert.deepEqual(await app.invoke("get_credentials", { email }), { ok: true, value: "tok-1" });
    assert.deepEqual(await app.invoke("get_credentials", { email: email.toLowerCase() }), { ok: true, value: null });
    assert.deepEqual(await app.invoke("delete_credentials", { email }), { ok: true, value: null });
    assert.deepEqual(await app.invoke("delete_credentials", { email }), { ok: true, value: null });
    assert.deepEqual(await app.invoke("get_credentials", { email }), { ok: true, value: null });
  });

  test("a call with a wrong key gets no answer: it is closed at once with a network error", async () => {
    const outcome = await app.run(`
      const b = window.__TARNWICK__;
      const body = new Uint8Array([0, 0, 0, 2, 123, 125]);
      return fetch(b.commandBase + "open_everything", { method: "POST", headers: { "X-Tarnwick-Key": "0".repeat(32) }, body })
        .then((r) => "answered " + r.status, (error) => "failed " + error.name);`);
    assert.equal(outcome, "failed TypeError");
  });

  test("the page's own title and the keyboard zoom shortcuts change nothing in the window", async () => {
    const id = (await x11("xdotool", ["search", "--onlyvisible", "--name", "^Tarnwick Uploader$"])).split("\n")[0];
    const width = await app.execute("return window.innerWidth");
    await app.execute("document.title = 'Something else'");
    await x11("xdotool", ["mousemove", "0", "0"]);
    await x11("xdotool", ["mousemove", "640", "450"]);
    await x11("xdotool", ["key", "ctrl+plus", "ctrl+equal", "ctrl+plus"]);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await x11("xdotool", ["getwindowname", id]), "Tarnwick Uploader");
    assert.equal(await app.execute("return window.innerWidth"), width);
  });

  test("the page opens at 900 by 700 and cannot be made smaller than 600 by 500", async () => {
    const id = (await x11("xdotool", ["search", "--onlyvisible", "--name", "^Tarnwick Uploader$"])).split("\n")[0];
    const size = () => app.execute("return [window.innerWidth, window.innerHeight]");
    assert.deepEqual(await size(), [900, 700]);
    await x11("xdotool", ["windowsize", id, "300", "200"]);
    await waitFor(async () => JSON.stringify(await size()) === "[600,500]", {
      timeout: 5000,
      message: "the minimum size",
    });
    await x11("xdotool", ["windowsize", id, "1200", "850"]);
    await waitFor(async () => (await size())[0] === 1200, { timeout: 5000, message: "a larger size" });
  });
});

describe("given a file:// page that holds the key of the app's page", () => {
  let app;
  before(async () => {
    app = await startApp();
  });
  after(() => app?.quit());

  test("it never gets an answer", async () => {
    // The page would store a token through the bridge with the key of the app's page. Whether the view
    // refuses to show it or the bridge refuses its call, the keyring never gets the item.
    const email = "file-page@probe.example";
    const key = await app.execute("return window.__TARNWICK__.key");
    const page = join(scratchDir("file-page"), "page.html");
    writeFileSync(
      page,
      `<!doctype html><title>file page</title><script>
        const json = new TextEncoder().encode(JSON.stringify({ email: ${JSON.stringify(email)}, token: "stolen" }));
        const body = new Uint8Array(4 + json.length);
        new DataView(body.buffer).setUint32(0, json.length);
        body.set(json, 4);
        fetch("tarnwick://localhost/__cmd/store_credentials", { method: "POST", headers: { "X-Tarnwick-Key": ${JSON.stringify(key)} }, body });
      </script>`,
    );
    // The view never finishes loading a page it refuses; the driver gives up after the page-load timeout.
    await app.cmd("POST", "/timeouts", { pageLoad: 5000 });
    await app.navigate(`file://${page}`).catch(() => {});
    assert.match(await app.url(), /^tarnwick:\/\/localhost\//);
    assert.notEqual(await app.title(), "file page");
    assert.deepEqual(await app.invoke("get_credentials", { email }), { ok: true, value: null });
  });
});

describe("given a store changed just before the app ends", () => {
  test("the change is on disk after the window closes", async () => {
    const app = await startApp();
    const rid = (await app.invoke("plugin:store|load", { path: "e2e.json", options: { autoSave: 60000 } })).value;
    assert.deepEqual(await app.invoke("plugin:store|set", { rid, key: "greeting", value: { b: 1, a: [] } }), {
      ok: true,
      value: null,
    });
    await app.quit();
    const file = join(app.dataHome, "co.tarnwick.uploader", "e2e.json");
    await waitFor(() => existsSync(file), { message: "the store file" });
    assert.equal(readFileSync(file, "utf8"), '{\n  "greeting": {\n    "a": [],\n    "b": 1\n  }\n}');
  });
});

describe("given the app started on its own", () => {
  for (const [how, keys] of [
    ["closing the window", "ctrl+w"],
    ["Quit", "ctrl+q"],
  ]) {
    test(`${how} ends it with status 0`, async () => {
      const app = launchApp();
      await waitFor(
        () => x11("xdotool", ["search", "--onlyvisible", "--name", "^Tarnwick Uploader$"]).catch(() => ""),
        {
          message: "the window",
        },
      );
      await new Promise((r) => setTimeout(r, 1000));
      // Without a window manager the keyboard follows the pointer.
      await x11("xdotool", ["mousemove", "0", "0"]);
      await x11("xdotool", ["mousemove", "640", "450"]);
      await x11("xdotool", ["key", keys]);
      const result = await Promise.race([
        app.exited,
        new Promise((_, reject) => setTimeout(() => reject(new Error("the app did not end")), 15000)),
      ]);
      assert.deepEqual({ code: result.code, signal: result.signal }, { code: 0, signal: null });
    });
  }

  test("without a display it ends with status 101 and one line on standard error", async () => {
    const app = launchApp({ env: { DISPLAY: "", WAYLAND_DISPLAY: "" } });
    const result = await app.exited;
    assert.equal(result.code, 101);
    assert.equal(result.stderr.trim().split("\n").length, 1);
  });
});
