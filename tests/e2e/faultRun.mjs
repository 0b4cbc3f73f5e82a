// One run of uploads against a demo service with faults, shared by the fault tests and the fault benchmark.
import { randomBytes } from "node:crypto";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  dragFiles,
  DROP_ZONE as ZONE,
  openPatient,
  scratchDir,
  screenPointOf,
  serviceClient,
  signIn,
  startApp,
  startService,
} from "./harness.mjs";

const PATIENT = "Pieter van der Berg";

/** Signs in, opens the patient and drags `count` new files onto the strip; answers what was stored. */
export async function uploadThroughFaults(faults, count, { size = 64 * 1024, timeout = 120000 } = {}) {
  const service = await startService({ args: ["--faults", faults] });
  const app = await startApp();
  try {
    const api = await serviceClient();
    const patient = await api.patient(PATIENT);
    const known = (await api.files(patient.id)).map((f) => f.id);
    const dir = scratchDir("faults");
    const files = {};
    for (let i = 0; i < count; i++) {
      const name = `fault-${String(i).padStart(3, "0")}.pdf`;
      files[name] = randomBytes(size);
      writeFileSync(join(dir, name), files[name]);
    }
    await signIn(app);
    await openPatient(app, PATIENT);
    const [x, y] = await screenPointOf(app, ZONE);
    await dragFiles([dir], x, y);
    const statuses = await app.waitFor(
      async () => {
        const rows = await app.execute(
          `return [...document.querySelectorAll("li[data-status]")].map((r) => r.dataset.status)`,
        );
        return rows.length === count && rows.every((s) => s === "completed" || s === "error") ? rows : null;
      },
      { timeout, interval: 250, message: `${count} rows to end` },
    );
    const stored = await api.storedSince(patient.id, known);
    const texts = await app.execute(
      `return [...document.querySelectorAll("li[data-status]")].map((r) => r.textContent)`,
    );
    return { files, stored, statuses, texts };
  } finally {
    await app.quit();
    await service.stop();
  }
}
