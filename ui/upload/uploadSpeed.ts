// How fast the file on the wire goes and how long the rest of it will take, from the host's reports of the
// bytes sent (about ten a second). The row changes when the whole percent does, and its speed and time left
// about once a second; speed is measured over about the last three seconds, so the time left follows the
// connection as it is now.

import type { QueueChanges } from "./uploadStore";

const SPEED_WINDOW_MS = 3000;

/** Follows one upload; each report answers the row's changes, or undefined when nothing shown changes. */
export function progressReporter(now: () => number = () => performance.now()) {
  let shown = -1;
  let shownAt = 0;
  const samples: Array<[number, number]> = [];
  return (sent: number, total: number): QueueChanges | undefined => {
    if (total <= 0) return undefined;
    const at = now();
    samples.push([at, sent]);
    while (samples.length > 2 && at - samples[0][0] > SPEED_WINDOW_MS) samples.shift();
    const percent = Math.min(100, Math.floor((sent / total) * 100));
    if (percent === shown && at - shownAt < 1000) return undefined;
    shown = percent;
    const [firstAt, firstSent] = samples[0];
    const elapsed = (at - firstAt) / 1000;
    const changes: QueueChanges = { progress: percent, remaining: Math.max(0, total - sent) };
    if (at - shownAt >= 1000 && elapsed >= 0.5) {
      changes.speed = (sent - firstSent) / elapsed;
      shownAt = at;
    }
    return changes;
  };
}
