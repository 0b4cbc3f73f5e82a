// Bridge benchmarks in the real app: the round trip of a small call, and 25 MiB from page to host, each
// beside a baseline measured in the same run (the same bytes as a JSON list of numbers, which is what a
// bridge without a binary path has to do).
//   tests/e2e/run.sh <build-dir> bench/bridge.bench.mjs
import { test } from "node:test";
import { startApp } from "../tests/e2e/harness.mjs";

test("bridge round trip and 25 MiB transfer", async () => {
  const app = await startApp();
  try {
    const result = await app.run(`
      const b = window.__TARNWICK__;
      const call = async (name, args, payload) => {
        const json = new TextEncoder().encode(JSON.stringify(args));
        const body = new Uint8Array(4 + json.length + (payload ? payload.length : 0));
        new DataView(body.buffer).setUint32(0, json.length);
        body.set(json, 4);
        if (payload) body.set(payload, 4 + json.length);
        const headers = { "X-Tarnwick-Key": b.key };
        if (payload) headers["X-Tarnwick-Payload"] = "1";
        const r = await fetch(b.commandBase + name, { method: "POST", headers, body });
        return r.json();
      };
      const median = (xs) => xs.slice().sort((a, c) => a - c)[Math.floor(xs.length / 2)];
      // A small call answered by the dispatcher itself.
      const small = [];
      for (let i = 0; i < 1000; i++) {
        const t = performance.now();
        await call("bench_ping", {});
        small.push(performance.now() - t);
      }
      const bytes = new Uint8Array(25 * 1024 * 1024);
      for (let i = 0; i < bytes.length; i += 4096) bytes[i] = i & 255;
      let t = performance.now();
      await call("bench_ping", {}, bytes);
      const raw = performance.now() - t;
      t = performance.now();
      await call("bench_ping", { data: Array.from(bytes) });
      const list = performance.now() - t;
      return { smallMedian: median(small), raw, list };
    `);
    console.log(`small call round trip, median of 1000: ${result.smallMedian.toFixed(3)} ms`);
    console.log(`25 MiB page to host as raw bytes: ${result.raw.toFixed(0)} ms`);
    console.log(`25 MiB page to host as a JSON list of numbers (baseline): ${result.list.toFixed(0)} ms`);
    console.log(`ratio baseline / raw: ${(result.list / result.raw).toFixed(1)}x (target: at least 10x)`);
  } finally {
    await app.quit();
  }
});
