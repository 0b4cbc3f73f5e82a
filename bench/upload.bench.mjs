// Uploads of files dragged in from disk through the app, against curl posting the same files to the same
// demo service, and the web process's memory while big files wait in the queue.
//   tests/e2e/run.sh <build-dir> bench/upload.bench.mjs
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import {
  demoUser,
  dragFiles,
  DROP_ZONE as ZONE,
  openPatient,
  scratchDir,
  screenPointOf,
  serviceOrigin,
  signIn,
  startApp,
  startService,
  waitFor,
  x11,
} from "../tests/e2e/harness.mjs";

const MiB = 1024 * 1024;
const PATIENT = "Pieter van der Berg";

async function curlPoster() {
  const signin = await fetch(`${serviceOrigin}/api/auth/sign-in/email`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(demoUser),
  });
  const token = decodeURIComponent(/better-auth\.session_token=([^;]+)/.exec(signin.headers.get("set-cookie"))[1]);
  const patients = await (
    await fetch(`${serviceOrigin}/api/patients/list?page=1&limit=20&search=Pieter`, {
      headers: { Authorization: `Bearer ${token}` },
    })
  ).json();
  const patientId = patients.data[0].id;
  return (paths) => {
    const started = performance.now();
    for (const path of paths) {
      execFileSync("curl", [
        "-sS",
        "-o",
        "/dev/null",
        "-f",
        "-H",
        `Authorization: Bearer ${token}`,
        "-F",
        `file=@${path};type=application/pdf`,
        "-F",
        `patientId=${patientId}`,
        `${serviceOrigin}/api/files/upload`,
      ]);
    }
    return performance.now() - started;
  };
}

function makeFiles(count, size, prefix) {
  const dir = scratchDir(prefix);
  const paths = [];
  for (let i = 0; i < count; i++) {
    paths.push(join(dir, `${prefix}-${i}.pdf`));
    writeFileSync(paths[i], Buffer.alloc(size, i + 1));
  }
  return { dir, paths };
}

/**
 * Drags the paths onto the open patient's strip; ms from letting go until the service has answered the
 * last of `expected` uploads (it answers once the file is stored). Watched from inside the page, so that
 * nothing else asks the service anything meanwhile.
 */
async function dropAndWait(app, paths, expected) {
  await app.execute(
    `
    window.__benchDone = null;
    const rows = () => [...document.querySelectorAll("li[data-status]")];
    const watch = new MutationObserver(() => {
      const done = rows().filter((row) => row.dataset.status === "completed").length;
      if (done - window.__benchBefore >= arguments[0]) {
        window.__benchDone = performance.timeOrigin + performance.now();
        watch.disconnect();
      }
    });
    window.__benchBefore = rows().filter((row) => row.dataset.status === "completed").length;
    watch.observe(document.body, { subtree: true, childList: true, attributes: true });`,
    expected,
  );
  const [x, y] = await screenPointOf(app, ZONE);
  const released = performance.timeOrigin + (await dragFiles(paths, x, y));
  const done = await waitFor(() => app.execute("return window.__benchDone"), {
    timeout: 300000,
    message: "the uploads",
  });
  if ((await app.execute(`return document.querySelectorAll('li[data-status="error"]').length`)) > 0) {
    throw new Error("an upload failed");
  }
  return done - released;
}

const ratio = (app, curl) => (app / curl).toFixed(2);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 3);

test("a 25 MiB file and 50 files of 1 MiB dragged onto an open patient, against curl", async () => {
  const service = await startService();
  const app = await startApp();
  try {
    await signIn(app);
    await app.waitForElement(ZONE);
    await openPatient(app, PATIENT);
    const curl = await curlPoster();
    // Rounds take turns at going first, so that neither side always meets a service that has just been
    // busy. Each side sends copies of its own (same sizes, other names): the app would otherwise ask about
    // the copies curl had already stored.
    const times = { appBig: [], curlBig: [], appMany: [], curlMany: [] };
    for (let round = 0; round < ROUNDS; round++) {
      const big = makeFiles(1, 25 * MiB, `bench-big-app${round}`);
      const many = makeFiles(50, MiB, `bench-many-app${round}`);
      const curlBig = makeFiles(1, 25 * MiB, `bench-big-curl${round}`);
      const curlMany = makeFiles(50, MiB, `bench-many-curl${round}`);
      const steps = [
        async () => times.appBig.push(await dropAndWait(app, big.paths, 1)),
        async () => times.curlBig.push(curl(curlBig.paths)),
        async () => times.appMany.push(await dropAndWait(app, [many.dir], many.paths.length)),
        async () => times.curlMany.push(curl(curlMany.paths)),
      ];
      const order = round % 2 === 0 ? [0, 1, 2, 3] : [1, 0, 3, 2];
      for (const step of order) await steps[step]();
    }
    const line = (what, appTimes, curlTimes) => {
      const rounds = appTimes.map((t, i) => ratio(t, curlTimes[i])).join(", ");
      return (
        `${what}: curl ${median(curlTimes).toFixed(0)} ms, the app from the drop ${median(appTimes).toFixed(0)} ms ` +
        `(medians of ${ROUNDS} rounds), ratio ${ratio(median(appTimes), median(curlTimes))} (rounds: ${rounds}; target: at most 1.1)`
      );
    };
    console.log(line("25 MiB", times.appBig, times.curlBig));
    console.log(line("50 x 1 MiB", times.appMany, times.curlMany));
  } finally {
    await app.quit();
    await service.stop();
  }
});

function pss(pid) {
  const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  return Number(/^Pss:\s+(\d+) kB/m.exec(rollup)[1]) * 1024;
}

test("the web process does not grow by the files' size while ten 25 MiB files wait in the queue", async () => {
  const files = makeFiles(10, 25 * MiB, "bench-queued");
  // Each upload is held for a minute: the files wait in the queue while the memory is measured.
  const service = await startService({ args: ["--upload-delay", "60000"] });
  const app = await startApp();
  try {
    await signIn(app);
    await app.waitForElement(ZONE);
    await openPatient(app, PATIENT);
    const appPid = await x11("pgrep", ["-P", String(app.driver.pid), "-f", "tarnwick-uploader"]);
    const webPid = (await x11("pgrep", ["-P", appPid, "-f", "WebKitWebProcess"])).split("\n")[0];
    await sleep(2000);
    const before = pss(webPid);
    const [x, y] = await screenPointOf(app, ZONE);
    await dragFiles(files.paths, x, y);
    await waitFor(
      async () => (await app.execute(`return document.querySelectorAll("li[data-status]").length`)) === 10,
      {
        message: "ten rows in the queue",
      },
    );
    await sleep(3000);
    const after = pss(webPid);
    const growth = after - before;
    console.log(
      `web process PSS: ${(before / MiB).toFixed(1)} MiB before, ${(after / MiB).toFixed(1)} MiB with ten 25 MiB files queued: ` +
        `growth ${(growth / MiB).toFixed(1)} MiB, ${(growth / (250 * MiB)).toFixed(3)} of the files' size (target: far below 1)`,
    );
  } finally {
    await app.quit();
    await service.stop();
  }
});
