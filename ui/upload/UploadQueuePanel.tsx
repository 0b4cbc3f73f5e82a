import { memo, useEffect, useLayoutEffect, useReducer, useRef, useState, type MouseEvent, type RefObject } from "react";
import {
  CircleAlert,
  CircleCheck,
  File as FileIcon,
  LoaderCircle,
  Pause,
  Play,
  RotateCw,
  Trash2,
  X,
} from "lucide-react";
import { Badge, Button, cn } from "../controls";
import { useWindowList } from "../controls/WindowList";
import { formatFileSize } from "../browse/formatFileSize";
import { useAuthStore } from "../session/authStore";
import { networkAvailable, onNetworkChange } from "./network";
import { AT_RISK_TEXT, onQueueSavingChange, queueSaving } from "./queueSaving";
import { MAX_TRIES } from "./retryPolicy";
import { useUploadRun } from "./uploadRun";
import { uploadStore, useUploadStore, type QueueItem, type RunTally, type UploadState } from "./uploadStore";

/** "2.4 MB/s · 8 s left": the speed of the file in flight and the time its remaining bytes will take. */
export function formatSpeed(bytesPerSecond: number, remainingBytes: number): string {
  const speed = `${formatFileSize(Math.round(bytesPerSecond))}/s`;
  if (bytesPerSecond <= 0) return speed;
  const seconds = Math.ceil(remainingBytes / bytesPerSecond);
  const left = seconds < 60 ? `${seconds} s` : `${Math.ceil(seconds / 60)} min`;
  return `${speed} · ${left} left`;
}

/**
 * "3 of 12 · 48.0 MB left · 2.4 MB/s · 20 s left": files ended of the run in progress, what it still has to
 * send, and, once known, the speed of every file on the wire together and the time the rest will take.
 */
export function runTotals(run: RunTally): string | null {
  if (run.active === 0) return null;
  const left = Math.max(0, run.bytesLeft);
  const totals = `${run.ended} of ${run.rows} · ${formatFileSize(left)} left`;
  return run.speed > 0 ? `${totals} · ${formatSpeed(run.speed, left)}` : totals;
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
  const { retryUploads } = useUploadRun();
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

function useQueueSaving() {
  const [state, setState] = useState(queueSaving);
  useEffect(() => onQueueSavingChange(setState), []);
  return state;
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

function StatusMark({ item, online, paused }: { item: QueueItem; online: boolean; paused: boolean }) {
  const { canRetry } = useUploadRun();
  switch (item.status) {
    case "pending":
      return (
        <>
          {paused ? (
            <Badge variant="secondary">Paused</Badge>
          ) : !online ? (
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
const QueueRow = memo(function QueueRow({
  item,
  online,
  paused,
  index,
  start,
  measure,
}: {
  item: QueueItem;
  online: boolean;
  paused: boolean;
  index: number;
  start: number;
  measure: (element: HTMLElement | null) => void;
}) {
  return (
    <li
      ref={measure}
      data-index={index}
      data-status={item.status}
      className="absolute top-0 left-0 w-full pb-2"
      style={{ transform: `translateY(${start}px)` }}
    >
      <div className="flex items-center gap-3 rounded-lg border px-3 py-2">
        <FileIcon aria-hidden="true" className="size-4 shrink-0 text-muted-foreground" />
        <div className="min-w-0 flex-1">
          <p className="truncate text-sm font-medium">{item.file.name}</p>
          <p className="text-xs text-muted-foreground">
            {formatFileSize(item.size ?? item.file.size)} · {item.patientName}
            {item.source !== undefined && ` · ${item.source}`}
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
          <StatusMark item={item} online={online} paused={paused} />
        </div>
      </div>
    </li>
  );
});

/**
 * The upload queue as the panel draws it: read when the panel renders, which is at most once per frame
 * however many rows changed meanwhile.
 */
function useQueueOncePerFrame(): UploadState {
  const [, redraw] = useReducer((count: number) => count + 1, 0);
  useEffect(() => {
    let frame: number | null = null;
    const unsubscribe = uploadStore.subscribe(() => {
      if (frame === null) {
        frame = requestAnimationFrame(() => {
          frame = null;
          redraw();
        });
      }
    });
    return () => {
      unsubscribe();
      if (frame !== null) cancelAnimationFrame(frame);
    };
  }, []);
  return uploadStore.getState();
}

const ROW_HEIGHT_GUESS = 58;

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

/**
 * The shared upload queue, one row per file; hidden while the queue is empty. Only the rows in view are
 * drawn, so a queue of thousands of files costs what a screenful does.
 */
export function UploadQueuePanel({ className, headingLevel = 2 }: UploadQueuePanelProps) {
  const Heading = `h${headingLevel}` as const;
  const { order, rows, counts, run, paused, clearCompleted } = useQueueOncePerFrame();
  const { canRetry, discardInterrupted, pauseUploads, resumeUploads, retryUploads } = useUploadRun();
  const owner = useAuthStore((state) => state.user?.email?.toLowerCase());
  // Read so that the retry buttons follow sign-in and sign-out.
  useAuthStore((state) => state.token);
  const online = useNetworkAvailable();
  const saving = useQueueSaving();
  const panel = useRef<HTMLElement>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  const rememberPress = useFocusKeptInPanel(panel, heading);
  const {
    listRef: list,
    virtualizer,
    offset,
  } = useWindowList<HTMLUListElement>({
    count: order.length,
    key: (index) => order[index],
    sizeGuess: ROW_HEIGHT_GUESS,
  });
  if (order.length === 0) return null;
  const anyInterrupted =
    counts.interrupted > 0 &&
    order.some((id) => rows.get(id)!.status === "interrupted" && rows.get(id)!.owner === owner);
  const retryable = counts.error > 0 ? order.filter((id) => canRetry(rows.get(id)!)) : [];
  const busy = counts.uploading > 0;
  const totals = runTotals(run);

  return (
    <section
      ref={panel}
      aria-labelledby={HEADING_ID}
      className={cn("flex flex-col gap-2", className)}
      onClickCapture={rememberPress}
    >
      {!saving.saved && (
        <div
          role="alert"
          data-queue-not-saved=""
          className="rounded-md border border-destructive/40 bg-destructive/10 px-3 py-2 text-xs text-destructive"
        >
          <span className="font-medium">{saving.cause ?? "Not saved"}</span> {AT_RISK_TEXT}
        </div>
      )}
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
          {counts.completed > 0 && (
            <Button type="button" variant="ghost" size="xs" onClick={clearCompleted}>
              <Trash2 aria-hidden="true" />
              Clear completed
            </Button>
          )}
          {/* Always there, last of the line, one button whichever it reads: it never moves or goes away under
              the keyboard, and a pause taken with nothing going holds the next drop too. */}
          <Button type="button" variant="ghost" size="xs" onClick={() => void pauseUploads(!paused)}>
            {paused ? <Play aria-hidden="true" /> : <Pause aria-hidden="true" />}
            {paused ? "Resume uploads" : "Pause uploads"}
          </Button>
        </div>
      </div>
      {totals && <p className="text-xs text-muted-foreground tabular-nums">{totals}</p>}
      <ul ref={list} className="relative" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((row) => (
          <QueueRow
            key={row.key}
            item={rows.get(order[row.index])!}
            online={online}
            paused={paused}
            index={row.index}
            start={offset(row.start)}
            measure={virtualizer.measureElement}
          />
        ))}
      </ul>
    </section>
  );
}
