// Fifty files of 1 MiB uploaded through the app (drop, pick the patient, the queue runs them one after
// another), against curl posting the same files one after another to the same demo service.
//   tests/e2e/run.sh <build-dir> bench/upload.bench.mjs
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { demoUser, scratchDir, serviceOrigin, signIn, startApp, startService } from "../tests/e2e/harness.mjs";

const COUNT = 50;
const SIZE = 1024 * 1024;
const PATIENT = "Pieter van der Berg";

async function curlBaseline(dir) {
  const signin = await fetch(`${serviceOrigin}/api/auth/sign-in/email`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(demoUser),
  });
  const token = decodeURIComponent(/better-auth\.session_token=([^;]+)/.exec(signin.headers.get("set-cookie"))[1]);
  const auth = { headers: { Authorization: `Bearer ${token}` } };
  const patients = await (await fetch(`${serviceOrigin}/api/patients/list?page=1&limit=20&search=Pieter`, auth)).json();
  const patientId = patients.data[0].id;
  const started = performance.now();
  for (let i = 0; i < COUNT; i++) {
    execFileSync("curl", ["-sS", "-o", "/dev/null", "-f", "-H", `Authorization: Bearer ${token}`,
      "-F", `file=@${join(dir, `bench-${i}.pdf`)};type=application/pdf`, "-F", `patientId=${patientId}`,
      `${serviceOrigin}/api/files/upload`]);
  }
  return performance.now() - started;
}

test("50 files of 1 MiB through the app against curl", async () => {
  const dir = scratchDir("bench-files");
  for (let i = 0; i < COUNT; i++) {
    const bytes = Buffer.alloc(SIZE, i);
    writeFileSync(join(dir, `bench-${i}.pdf`), bytes);
  }
  const service = await startService();
  const app = await startApp();
  try {
    const curl = await curlBaseline(dir);

    await signIn(app);
    await app.waitForElement('[aria-label="Upload files"]');
    await app.run(`
      const data = new DataTransfer();
      for (let i = 0; i < ${COUNT}; i++) {
        data.items.add(new File([new Uint8Array(${SIZE}).fill(i)], "bench-" + i + ".pdf", { type: "application/pdf" }));
      }
      document.querySelector('[aria-label="Upload files"]')
        .dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: data }));`);
    await app.type(await app.waitForElement('input[placeholder="Search patients..."]'), "Pieter");
    const item = await app.waitForElement("[cmdk-item]", { text: PATIENT });
    const appTime = await app.run(`
      const started = performance.now();
      document.querySelector("[cmdk-item]").click();
      await new Promise((resolve) => {
        const check = () => {
          const rows = [...document.querySelectorAll("li[data-status]")];
          if (rows.length === ${COUNT} && rows.every((r) => r.dataset.status === "completed")) resolve();
          else if (rows.some((r) => r.dataset.status === "error")) resolve();
          else setTimeout(check, 20);
        };
        check();
      });
      const rows = [...document.querySelectorAll("li[data-status]")];
      if (!rows.every((r) => r.dataset.status === "completed")) throw new Error("an upload failed");
      return performance.now() - started;`);
    void item;
    console.log(`curl, ${COUNT} x 1 MiB one after another: ${curl.toFixed(0)} ms`);
    console.log(`the app, ${COUNT} x 1 MiB through the queue: ${appTime.toFixed(0)} ms`);
    console.log(`ratio app / curl: ${(appTime / curl).toFixed(2)} (target: at most 1.3)`);
  } finally {
    await app.quit();
    await service.stop();
  }
});
