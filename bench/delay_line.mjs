// A link like a clinic's, on 127.0.0.1: a TCP proxy that delays every byte by half the round trip in each
// direction and paces each direction at a bandwidth that all its connections share.
//
// What makes it a link rather than a sleep:
// - Each direction is one wire. A chunk leaves when the wire is free (after everything sent before it, by
//   any connection), takes bytes ÷ bandwidth to go out, and arrives half a round trip after that.
// - It reads from a sender no faster than the wire drains: past about one bandwidth-delay product held in a
//   direction, every sender of that direction is paused until the wire catches up. So a sender's own view
//   (its write buffer filling, a pause or a speed limit taking effect) matches a real link's, instead of the
//   proxy swallowing everything at loopback speed.
// - A new connection's first bytes wait one round trip, as they would behind a TCP handshake.
//
//   node bench/delay_line.mjs --target 127.0.0.1:8787 --rtt-ms 40 --up-mbit 40 [--down-mbit 100] [--port 0]
// prints "listening on <port>" and runs until killed. Benchmarks import `startDelayLine` instead.
import net from "node:net";
import { performance } from "node:perf_hooks";
import { fileURLToPath } from "node:url";

// Chunks are cut this small so that two connections' bytes interleave on the wire as packets would.
const SLICE = 16 * 1024;

class Wire {
  constructor(bitsPerSecond, oneWayMs, holdLimit) {
    this.msPerByte = bitsPerSecond > 0 ? 8000 / bitsPerSecond : 0;
    this.oneWayMs = oneWayMs;
    this.holdLimit = holdLimit;
    this.freeAt = 0;
    this.held = 0;
    this.queue = [];
    this.timer = null;
    this.paused = new Set();
    this.bytes = 0;
  }

  /** Takes `chunk` (or, with null, the end of `to`'s stream) from `from`, to be written to `to`. */
  send(from, to, chunk) {
    const now = performance.now();
    if (chunk === null) {
      this.queue.push({ to, chunk: null, arriveAt: Math.max(now, this.freeAt) + this.oneWayMs });
    } else {
      for (let at = 0; at < chunk.length; at += SLICE) {
        const piece = chunk.subarray(at, Math.min(at + SLICE, chunk.length));
        this.freeAt = Math.max(now, this.freeAt) + piece.length * this.msPerByte;
        this.queue.push({ to, chunk: piece, arriveAt: this.freeAt + this.oneWayMs });
        this.held += piece.length;
      }
      if (this.held > this.holdLimit && !this.paused.has(from)) {
        this.paused.add(from);
        from.pause();
      }
    }
    this.arm();
  }

  arm() {
    if (this.timer !== null || this.queue.length === 0) return;
    const wait = Math.max(0, this.queue[0].arriveAt - performance.now());
    this.timer = setTimeout(() => {
      this.timer = null;
      this.deliver();
    }, wait);
  }

  deliver() {
    const now = performance.now();
    // Arrival times only grow along the queue: the wire is one line.
    while (this.queue.length > 0 && this.queue[0].arriveAt <= now + 0.5) {
      const { to, chunk } = this.queue.shift();
      if (to.destroyed) {
        if (chunk) this.held -= chunk.length;
        continue;
      }
      if (chunk === null) {
        to.end();
      } else {
        this.held -= chunk.length;
        this.bytes += chunk.length;
        to.write(chunk);
      }
    }
    if (this.held <= this.holdLimit / 2) {
      for (const socket of this.paused) if (!socket.destroyed) socket.resume();
      this.paused.clear();
    }
    this.arm();
  }

  forget(socket) {
    this.paused.delete(socket);
  }
}

/**
 * Starts a delay line in front of `target` ({host, port}) and answers {port, close(), bytesUp, bytesDown}.
 * `rttMs` is the round trip; `upMbit` paces the client-to-target direction, `downMbit` the other one
 * (0: no pacing, only the delay).
 */
export async function startDelayLine({ target, rttMs, upMbit, downMbit = 0, port = 0 }) {
  const oneWay = rttMs / 2;
  const hold = (mbit) => Math.max(64 * 1024, Math.ceil((mbit * 1e6 * (rttMs / 1000)) / 8));
  const up = new Wire(upMbit * 1e6, oneWay, hold(upMbit));
  const down = new Wire(downMbit * 1e6, oneWay, downMbit > 0 ? hold(downMbit) : 1 << 30);
  const sockets = new Set();

  const server = net.createServer({ noDelay: true }, (client) => {
    client.pause();
    const service = net.connect({ host: target.host ?? "127.0.0.1", port: target.port, noDelay: true });
    sockets.add(client);
    sockets.add(service);
    const closeBoth = () => {
      client.destroy();
      service.destroy();
      up.forget(client);
      down.forget(service);
      sockets.delete(client);
      sockets.delete(service);
    };
    client.on("error", closeBoth);
    service.on("error", closeBoth);
    client.on("close", closeBoth);
    service.on("close", closeBoth);
    client.on("data", (chunk) => up.send(client, service, chunk));
    service.on("data", (chunk) => down.send(service, client, chunk));
    client.on("end", () => up.send(client, service, null));
    service.on("end", () => down.send(service, client, null));
    // The handshake: nothing the client sends leaves before a round trip has passed.
    setTimeout(() => {
      if (!client.destroyed && !up.paused.has(client)) client.resume();
    }, rttMs);
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  return {
    port: server.address().port,
    get bytesUp() {
      return up.bytes;
    },
    get bytesDown() {
      return down.bytes;
    },
    close: () =>
      new Promise((resolve) => {
        for (const socket of sockets) socket.destroy();
        server.close(() => resolve());
      }),
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const option = (name, fallback) => {
    const at = process.argv.indexOf(`--${name}`);
    return at > 0 ? process.argv[at + 1] : fallback;
  };
  const [host, targetPort] = String(option("target", "127.0.0.1:8787")).split(":");
  const line = await startDelayLine({
    target: { host, port: Number(targetPort) },
    rttMs: Number(option("rtt-ms", 40)),
    upMbit: Number(option("up-mbit", 40)),
    downMbit: Number(option("down-mbit", 0)),
    port: Number(option("port", 0)),
  });
  console.log(`listening on ${line.port}`);
}
