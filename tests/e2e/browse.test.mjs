// Browsing in the real app against the demo service: page through the history, jump from a history row to
// its patient, search the patients, open one, upload to them from the drop strip and go back.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  dragFiles,
  DROP_ZONE as ZONE,
  scratchDir,
  screenPointOf,
  sha256,
  startSignedIn,
  stopSignedIn,
} from "./harness.mjs";

const fileNames = `return [...document.querySelectorAll("li p.truncate")].map((p) => p.textContent);`;
const pagerText = `return [...document.querySelectorAll('nav[aria-label="Pagination"] span')].map((s) => s.textContent).join("");`;
const enabledButton = "button:not([disabled])";

describe("given a signed-in user", () => {
  let started;
  let app;
  let api;
  before(async () => {
    started = await startSignedIn();
    ({ app, api } = started);
  });
  after(() => stopSignedIn(started));

  const clickButton = async (text) => app.click(await app.waitForElement(enabledButton, { text }));
  const isDisabled = (text) =>
    app.execute(
      `return [...document.querySelectorAll("button")].find((b) => b.textContent === arguments[0]).disabled`,
      text,
    );
  const waitForPager = (text) => app.waitFor(async () => (await app.execute(pagerText)) === text, { message: text });

  test("the history pages through the 40 demo files 30 at a time", async () => {
    await app.click(await app.waitForElement('[role="tab"]', { text: "History" }));
    await waitForPager("Page 1 of 2");
    const first = await app.execute(fileNames);
    assert.equal(first.length, 30);
    assert.equal(await isDisabled("Previous"), true);

    await clickButton("Next");
    await waitForPager("Page 2 of 2");
    const second = await app.waitFor(
      async () => {
        const names = await app.execute(fileNames);
        return names.length === 10 ? names : null;
      },
      { message: "the ten files of page 2" },
    );
    assert.deepEqual(
      second.filter((name) => first.includes(name)),
      [],
    );
    assert.equal(await isDisabled("Next"), true);

    await clickButton("Previous");
    // The pager changes at once; page 2's rows stay until page 1 arrives (from the cache this time).
    await waitForPager("Page 1 of 2");
    await app.waitFor(async () => JSON.stringify(await app.execute(fileNames)) === JSON.stringify(first), {
      message: "page 1's files again",
    });
  });

  test("a patient name in a history row opens that patient in the Patients tab", async () => {
    await clickButton("Anna Maria Smith");
    const heading = await app.waitForElement("h2", { text: "Anna Maria Smith" });
    assert.equal(await app.text(heading), "Anna Maria Smith");
    assert.equal(
      await app.execute(`return document.querySelector('[role="tab"][aria-selected="true"]').textContent`),
      "Patients",
    );
    // Her nine demo files, none of them with a patient link.
    const rows = await app.waitFor(
      async () => {
        const texts = await app.execute(`return [...document.querySelectorAll("li")].map((li) => li.textContent)`);
        return texts.length === 9 ? texts : null;
      },
      { message: "Anna Maria Smith's files" },
    );
    assert.ok(rows.every((text) => text.includes("Anna Maria Smith")));
    assert.equal(await app.execute(`return document.querySelectorAll("li button:not([aria-label])").length`), 0);

    await clickButton("Back");
    await waitForPager("Page 1 of 3");
    assert.equal(await app.property(await app.find('input[placeholder="Search patients..."]'), "value"), "");
  });

  test("searching, opening a patient and dropping a file puts it on top of that patient's files", async () => {
    await app.type(await app.waitForElement('input[placeholder="Search patients..."]'), "Pieter");
    await app.click(await app.waitForElement('[data-slot="scroll-area"] button', { text: "Pieter van der Berg" }));
    await app.waitForElement("h2", { text: "Pieter van der Berg" });
    const before = await app.waitFor(
      async () => {
        const names = await app.execute(fileNames);
        return names.length === 3 ? names : null;
      },
      { message: "Pieter van der Berg's files" },
    );

    const patient = await api.patient("Pieter van der Berg");
    const known = (await api.files(patient.id)).map((f) => f.id);
    const dir = scratchDir("browse");
    const pdf = Buffer.from("%PDF-1.4\n%browse e2e\n%%EOF\n");
    writeFileSync(join(dir, "e2e-strip.pdf"), pdf);
    const [x, y] = await screenPointOf(app, ZONE);
    await dragFiles([join(dir, "e2e-strip.pdf")], x, y);
    const status = await app.waitFor(
      () =>
        app.execute(
          `return document.querySelector("li[data-status]")?.dataset.status === "completed" ? "completed" : null`,
        ),
      { timeout: 60000, message: "the upload to complete" },
    );
    assert.equal(status, "completed");
    const after = await app.waitFor(
      async () => {
        const names = await app.execute(
          `return [...document.querySelectorAll("li:not([data-status]) p.truncate")].map((p) => p.textContent)`,
        );
        return names.length === 4 ? names : null;
      },
      { message: "the new file in the patient's list" },
    );
    assert.deepEqual(after, ["e2e-strip.pdf", ...before]);
    assert.deepEqual(await api.storedSince(patient.id, known), { "e2e-strip.pdf": [sha256(pdf)] });

    await clickButton("Back");
    const input = await app.waitForElement('input[placeholder="Search patients..."]');
    assert.equal(await app.property(input, "value"), "Pieter");
    await app.waitForElement('[data-slot="scroll-area"] button', { text: "Pieter van der Berg" });
  });
});
