import { memo, useEffect, useLayoutEffect, useRef, useState, type MouseEvent, type RefObject } from "react";
import { CircleAlert, CircleCheck, File as FileIcon, LoaderCircle, Play, RotateCw, Trash2, X } from "lucide-react";
import { Badge, Button, cn } from "../controls";
import { formatFileSize } from "../browse/formatFileSize";
import { useAuthStore } from "../session/authStore";
import { networkAvailable, onNetworkChange } from "./network";
import { MAX_TRIES } from "./retryPolicy";
import { canRetry, discardInterrupted, resumeUploads, retryUploads } from "./runUploads";
import { useUploadStore, type QueueItem } from "./uploadStore";

/** "2.4 MB/s · 8 s left": the speed of the file in flight and the time its remaining bytes will take. */
export function formatSpeed(bytesPerSecond: number, remainingBytes: number): string {
  const speed = `${formatFileSize(Math.round(bytesPerSecond))}/s`;
  if (bytesPerSecond <= 0) return speed;
  const seconds = Math.ceil(remainingBytes / bytesPerSecond);
  const left = seconds < 60 ? `${seconds} s` : `${Math.ceil(seconds / 60)} min`;
  return `${speed} · ${left} left`;
}

/** "3 of 12 · 48.0 MB left": files done of the queue's files, and what is still to send, while a run is on. */
export function runTotals(queue: readonly QueueItem[]): string | null {
  const active = queue.filter((item) => item.status === "pending" || item.status === "uploading");
  if (active.length === 0) return null;
  const counted = queue.filter((item) => item.status !== "interrupted");
  const done = counted.filter((item) => item.status === "completed" || item.status === "error").length;
  const left = active.reduce(
    (sum, item) =>
      sum + (item.status === "uploading" && item.remaining !== undefined ? item.remaining : item.file.size),
    0,
  );
  return `${done} of ${counted.length} · ${formatFileSize(left)} left`;
}

function RemoveButton({ item }: { item: QueueItem }) {
  const removeFromQueue = useUploadStore((state) => state.removeFromQueue);
  return (
    <Button
      type="button"
      variant="ghost"
      size="icon-xs"
      aria-label={`Remove ${item.file.name}`}
      onClick={() => removeFromQueue(item.id)}
    >
      <X aria-hidden="true" />
    </Button>
  );
}

function RetryButton({ item }: { item: QueueItem }) {
  return (
    <Button
      type="button"
      variant="ghost"
      size="xs"
      aria-label={`Retry ${item.file.name}`}
      onClick={() => void retryUploads([item.id])}
    >
      <RotateCw aria-hidden="true" />
      Retry
    </Button>
  );
}

function useNetworkAvailable(): boolean {
  const [available, setAvailable] = useState(networkAvailable);
  useEffect(() => onNetworkChange(setAvailable), []);
  return available;
}

/** "Retrying in 8 s (try 2 of 4)", counting down each second. */
function RetryCountdown({ at, tries }: { at: number; tries: number }) {
  const [now, setNow] = useState(Date.now);
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  const seconds = Math.max(0, Math.ceil((at - now) / 1000));
  return (
    <Badge variant="secondary">
      Retrying in {seconds} s (try {tries + 1} of {MAX_TRIES})
    </Badge>
  );
}

function UploadProgress({ percent, name, speed }: { percent: number; name: string; speed?: string }) {
  return (
    <div className="mt-1 flex items-center gap-2">
      <div
        role="progressbar"
        aria-label={`Uploading ${name}`}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
        className="h-1 flex-1 overflow-hidden rounded-full bg-accent"
      >
        <div
          className="h-full rounded-full bg-accent-600 transition-[width] duration-100"
          style={{ width: `${percent}%` }}
        />
      </div>
      <span className="w-9 shrink-0 text-right text-xs text-muted-foreground tabular-nums">{percent}%</span>
      {speed && <span className="shrink-0 text-xs text-muted-foreground tabular-nums">{speed}</span>}
    </div>
  );
}

function StatusMark({ item, online }: { item: QueueItem; online: boolean }) {
  switch (item.status) {
    case "pending":
      return (
        <>
          {!online ? (
            <Badge variant="secondary">Waiting for the network</Badge>
          ) : item.retryAt !== undefined ? (
            <RetryCountdown at={item.retryAt} tries={item.tries ?? 1} />
          ) : (
            <Badge variant="secondary">Queued</Badge>
          )}
          <RemoveButton item={item} />
        </>
      );
    case "uploading":
      return <LoaderCircle aria-label="Uploading" className="size-4 animate-spin text-accent-600" />;
    case "interrupted":
      return (
        <>
          <Badge variant="secondary">Interrupted</Badge>
          <RemoveButton item={item} />
        </>
      );
    case "completed":
      return <CircleCheck aria-label="Completed" className="size-4 text-success" />;
    case "error":
      return (
        <>
          <span className="flex items-center gap-1.5 text-destructive-text">
            <CircleAlert aria-label="Failed" className="size-4 shrink-0 text-destructive" />
            <span className="text-xs break-words">{item.error}</span>
          </span>
          {canRetry(item) && <RetryButton item={item} />}
          <RemoveButton item={item} />
        </>
      );
  }
}

// A row renders again only when its own item changes: a run of many files updates one row at a time.
const QueueRow = memo(function QueueRow({ item, online }: { item: QueueItem; online: boolean }) {
  return (
    <li data-status={item.status} className="flex items-center gap-3 rounded-lg border px-3 py-2">
      <FileIcon aria-hidden="true" className="size-4 shrink-0 text-muted-foreground" />
      <div className="min-w-0 flex-1">
        <p className="truncate text-sm font-medium">{item.file.name}</p>
        <p className="text-xs text-muted-foreground">
          {formatFileSize(item.file.size)} · {item.patientName}
        </p>
        {item.status === "uploading" && item.progress !== undefined && (
          <UploadProgress
            percent={item.progress}
            name={item.file.name}
            speed={item.speed !== undefined ? formatSpeed(item.speed, item.remaining ?? 0) : undefined}
          />
        )}
      </div>
      <div className="flex items-center gap-2">
        <StatusMark item={item} online={online} />
      </div>
    </li>
  );
});

const usable = (element: Element | null | undefined): element is HTMLElement =>
  element instanceof HTMLElement && element.isConnected && !(element as HTMLButtonElement).disabled;

/**
 * The panel's buttons often take themselves away (a removed row, the last completed row cleared, a retried
 * row, Resume turning disabled); the focus would then fall to the top of the window. It goes instead to the
 * row that took the pressed row's place, else the one before, else the head line's buttons, else the heading.
 */
function useFocusKeptInPanel(panel: RefObject<HTMLElement | null>, heading: RefObject<HTMLElement | null>) {
  const pressed = useRef<{ row: number } | null>(null);
  useLayoutEffect(() => {
    const from = pressed.current;
    pressed.current = null;
    const root = panel.current;
    if (!from || !root) return;
    const focused = document.activeElement;
    if (usable(focused) && root.contains(focused)) return;
    const firstButton = (container: Element | undefined) =>
      Array.from(container?.querySelectorAll("button") ?? []).find(usable);
    const rows = Array.from(root.querySelectorAll("li"));
    const head = root.querySelector("[data-queue-actions]") ?? undefined;
    const candidates = from.row >= 0 ? [rows[from.row], rows[from.row - 1], head, ...rows] : [head, ...rows];
    for (const container of candidates) {
      const button = firstButton(container);
      if (button) return void button.focus();
    }
    heading.current?.focus();
  });
  return (event: MouseEvent) => {
    const button = (event.target as Element).closest("button");
    const root = panel.current;
    if (!button || !root) return;
    const row = button.closest("li");
    pressed.current = { row: row ? Array.from(root.querySelectorAll("li")).indexOf(row) : -1 };
  };
}

const HEADING_ID = "upload-queue-heading";

/**
 * Puts the keyboard on the queue's heading, for when the control that had it is gone or turned off by the
 * run it started (a drop zone is disabled while a file is sent). Answers whether the queue was there to take it.
 */
export function focusUploadQueue(): boolean {
  const heading = document.getElementById(HEADING_ID);
  heading?.focus();
  return heading !== null && document.activeElement === heading;
}

export interface UploadQueuePanelProps {
  className?: string;
  /** The level of the "Upload Queue" heading, one below the heading the panel stands under (default 2). */
  headingLevel?: 2 | 3;
}

/** The shared upload queue, one row per file; hidden while the queue is empty. */
export function UploadQueuePanel({ className, headingLevel = 2 }: UploadQueuePanelProps) {
  const Heading = `h${headingLevel}` as const;
  const queue = useUploadStore((state) => state.queue);
  const clearCompleted = useUploadStore((state) => state.clearCompleted);
  const owner = useAuthStore((state) => state.user?.email?.toLowerCase());
  // Read so that the retry buttons follow sign-in and sign-out.
  useAuthStore((state) => state.token);
  const online = useNetworkAvailable();
  const panel = useRef<HTMLElement>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  const rememberPress = useFocusKeptInPanel(panel, heading);
  if (queue.length === 0) return null;
  const retryable = queue.filter(canRetry).map((item) => item.id);
  const anyCompleted = queue.some((item) => item.status === "completed");
  const anyInterrupted = queue.some((item) => item.status === "interrupted" && item.owner === owner);
  const busy = queue.some((item) => item.status === "uploading");
  const totals = runTotals(queue);

  return (
    <section
      ref={panel}
      aria-labelledby={HEADING_ID}
      className={cn("flex flex-col gap-2", className)}
      onClickCapture={rememberPress}
    >
      <div className="flex min-h-6 items-center justify-between">
        <Heading
          ref={heading}
          id={HEADING_ID}
          tabIndex={-1}
          className="rounded-sm text-sm font-medium outline-none focus-visible:ring-2 focus-visible:ring-ring/50"
        >
          Upload Queue
        </Heading>
        <div data-queue-actions="" className="flex items-center gap-1">
          {anyInterrupted && (
            <>
              <Button type="button" variant="ghost" size="xs" disabled={busy} onClick={() => void resumeUploads()}>
                <Play aria-hidden="true" />
                Resume
              </Button>
              <Button type="button" variant="ghost" size="xs" onClick={discardInterrupted}>
                <X aria-hidden="true" />
                Discard
              </Button>
            </>
          )}
          {retryable.length > 0 && (
            <Button type="button" variant="ghost" size="xs" onClick={() => void retryUploads(retryable)}>
              <RotateCw aria-hidden="true" />
              Retry failed
            </Button>
          )}
          {anyCompleted && (
            <Button type="button" variant="ghost" size="xs" onClick={clearCompleted}>
              <Trash2 aria-hidden="true" />
              Clear completed
            </Button>
          )}
        </div>
      </div>
      {totals && <p className="text-xs text-muted-foreground tabular-nums">{totals}</p>}
      <ul className="flex flex-col gap-2">
        {queue.map((item) => (
          <QueueRow key={item.id} item={item} online={online} />
        ))}
      </ul>
    </section>
  );
}
