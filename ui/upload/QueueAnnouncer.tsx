import { useEffect, useRef, useState } from "react";
import { uploadStore, type StatusChange } from "./uploadStore";

/** Outcomes of the rows that ended since the queue last had nothing to send. */
export interface RunTally {
  uploaded: number;
  failed: number;
}

// Above this many files a run is told once when it starts and once when it ends: a screen reader reading
// out every file of a CT series would be of no use to anyone.
export const QUIET_RUN_FILES = 20;

/**
 * Follows the queue's status changes and says what a screen reader should hear: each row that has just been
 * uploaded or has just failed, and once the queue has nothing left to send, how the run went. A failed try
 * that will be tried again is not an outcome yet, and rows taken away say nothing. A run of many files is
 * told as a whole.
 */
export function queueAnnouncements() {
  let tally: RunTally = { uploaded: 0, failed: 0 };
  let quiet = false;
  return (changes: readonly StatusChange[], run: { rows: number; active: number }): string[] => {
    const messages: string[] = [];
    if (!quiet && run.rows > QUIET_RUN_FILES && run.active > 0) {
      quiet = true;
      messages.push(`Uploading ${run.rows} files`);
    }
    for (const { item, from, removed } of changes) {
      // Rows that arrive already ended (failed rows brought back from disk) did not end now.
      if (removed || from === undefined) continue;
      if (item.status === "completed") {
        tally.uploaded++;
        if (!quiet) messages.push(`${item.file.name} uploaded`);
      } else if (item.status === "error") {
        tally.failed++;
        if (!quiet) messages.push(`${item.file.name} failed: ${item.error ?? "Upload failed"}`);
      }
    }
    if (run.active === 0 && tally.uploaded + tally.failed > 0) {
      messages.push(`All uploads finished: ${tally.uploaded} uploaded, ${tally.failed} failed`);
    }
    if (run.active === 0) {
      tally = { uploaded: 0, failed: 0 };
      quiet = false;
    }
    return messages;
  };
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
    const hear = queueAnnouncements();
    return uploadStore.onStatusChange((changes) => {
      const heard = hear(changes, uploadStore.getState().run);
      if (heard.length === 0) return;
      const added = heard.map((text) => ({ key: nextKey.current++, text }));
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
