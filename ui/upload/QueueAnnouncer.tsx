import { useEffect, useRef, useState } from "react";
import { uploadStore, type QueueItem } from "./uploadStore";

/** Outcomes of the rows that ended since the queue last had nothing to send. */
export interface RunTally {
  uploaded: number;
  failed: number;
}

const EMPTY_TALLY: RunTally = { uploaded: 0, failed: 0 };

const waiting = (item: QueueItem) => item.status === "pending" || item.status === "uploading";

/**
 * What a screen reader should hear about one change of the queue: each row that has just been uploaded or
 * has just failed, and once the queue has nothing left to send, how the run went. A failed try that will be
 * tried again is not an outcome yet, and rows taken away say nothing.
 */
function queueAnnouncements(
  previous: readonly QueueItem[],
  next: readonly QueueItem[],
  tally: RunTally,
): { messages: string[]; tally: RunTally } {
  const before = new Map(previous.map((item) => [item.id, item.status]));
  const messages: string[] = [];
  let { uploaded, failed } = tally;
  for (const item of next) {
    const was = before.get(item.id);
    // Rows that arrive already ended (failed rows brought back from disk) did not end now.
    if (was === undefined || was === item.status) continue;
    if (item.status === "completed") {
      uploaded++;
      messages.push(`${item.file.name} uploaded`);
    } else if (item.status === "error") {
      failed++;
      messages.push(`${item.file.name} failed: ${item.error ?? "Upload failed"}`);
    }
  }
  const ended = previous.some(waiting) && !next.some(waiting);
  if (ended && uploaded + failed > 0) {
    messages.push(`All uploads finished: ${uploaded} uploaded, ${failed} failed`);
  }
  return { messages, tally: ended ? EMPTY_TALLY : { uploaded, failed } };
}

// Enough for a run to be read back in the virtual buffer; older lines only grow the page.
const KEPT_MESSAGES = 20;

/**
 * A polite live region that tells screen reader users how the upload queue is doing. Place it once, where
 * it outlives the tabs: the queue panel is shown on two screens, and each would say everything twice.
 */
export function QueueAnnouncer() {
  const [messages, setMessages] = useState<Array<{ key: number; text: string }>>([]);
  const nextKey = useRef(0);

  useEffect(() => {
    let tally = EMPTY_TALLY;
    return uploadStore.subscribe((state, previous) => {
      if (state.queue === previous.queue) return;
      const heard = queueAnnouncements(previous.queue, state.queue, tally);
      tally = heard.tally;
      if (heard.messages.length === 0) return;
      const added = heard.messages.map((text) => ({ key: nextKey.current++, text }));
      setMessages((shown) => [...shown, ...added].slice(-KEPT_MESSAGES));
    });
  }, []);

  // Each message is a new node: a log announces additions, so the same text twice is still heard twice.
  return (
    <div role="log" aria-live="polite" aria-relevant="additions" aria-label="Upload progress" className="sr-only">
      {messages.map((message) => (
        <p key={message.key}>{message.text}</p>
      ))}
    </div>
  );
}
