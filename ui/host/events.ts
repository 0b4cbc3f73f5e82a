// Everything the host tells the page. The host calls one function, window.__tarnwickHostEvent(name, detail),
// which the page script (pageScript.ts) defines at document start; each event then reaches the page's
// listeners as a window event "tarnwick-<name>". To add an event, name it with its detail in HostEvents
// below and send it from the host with emit_page_event (src/shell).
//
// What the host asks and waits on (is a drop zone at this point, which types may the file dialog offer) is
// not an event: the page script answers those itself.

import type { HostFile, UploadEvent, WatchEvent } from "./types";

/** The upload queue's state on disk, as the host tells it. */
export interface QueueSaving {
  saved: boolean;
  /** With `saved` false: the short cause for the bar, "Not saved: the disk is full". */
  cause?: string;
  /** Files queued and not yet sent that only memory holds: lost if the app ends now. */
  filesAtRisk: number;
}

/** A point in the page, in its CSS pixels. */
export interface DropPoint {
  x: number;
  y: number;
}

export interface HostEvents {
  /** A drop from outside was taken at this point; the host is reading its folders. */
  "drop-start": DropPoint;
  /**
   * The drop's files, or why the host refused the whole drop. After the listeners, the page script hands
   * the files to the element under the point as an ordinary drop event.
   */
  "drop-end": DropPoint & { files?: HostFile[]; refused?: string };
  /** Files picked in the host's file dialog; the page script hands them to the input that opened it. */
  pick: { files: HostFile[] };
  /** Whether the network is there, as the desktop sees it. */
  network: { available: boolean };
  /** How queued uploads are going, several at a time, in the order they happened (host/uploads.ts). */
  upload: { events: UploadEvent[] };
  /** The watched folders' list and the complete files that appeared in them (host/watchFolders.ts). */
  watch: WatchEvent;
  /**
   * Whether the upload queue is on disk: after a write the disk refused, what the host holds in memory only
   * and why ("Not saved: the disk is full"), until it could write it (upload/queueSaving.ts).
   */
  "queue-saving": QueueSaving;
  /** Preferences… was chosen in the application menu (or Ctrl+,): the page opens its Preferences dialog. */
  "open-preferences": Record<string, never>;
}

export type HostEventName = keyof HostEvents;

/** The events whose latest detail the page can read at any time; the host gives them at document start. */
export type HostState = Pick<HostEvents, "network">;

// Without a host (tests, a page opened elsewhere) the network counts as there.
const NO_HOST_STATE: HostState = { network: { available: true } };

declare global {
  interface Window {
    /** The one function the host calls; the page script defines it. */
    __tarnwickHostEvent?: <N extends HostEventName>(name: N, detail: HostEvents[N]) => void;
    /** The latest detail of each state event. */
    __tarnwickHostState?: HostState;
  }
}

/** The window event an event of the host reaches the page as. */
export function hostEventType(name: HostEventName): string {
  return `tarnwick-${name}`;
}

/** Calls `listener` with the detail of every `name` event of the host; answers the unsubscribe. */
export function onHostEvent<N extends HostEventName>(name: N, listener: (detail: HostEvents[N]) => void): () => void {
  const handle = (event: Event) => listener((event as CustomEvent<HostEvents[N]>).detail);
  window.addEventListener(hostEventType(name), handle);
  return () => window.removeEventListener(hostEventType(name), handle);
}

/**
 * Hands an event of the host to the page's listeners, and keeps its detail when it is a state. The page
 * script calls this for the host; tests call it to speak as the host.
 */
export function emitHostEvent<N extends HostEventName>(name: N, detail: HostEvents[N]): void {
  const state: Partial<HostEvents> = (window.__tarnwickHostState ??= { ...NO_HOST_STATE });
  if (name in state) state[name] = detail;
  window.dispatchEvent(new CustomEvent(hostEventType(name), { detail }));
}

/** The latest detail of a state event: as the host gave it at document start, or told since. */
export function hostState<N extends keyof HostState>(name: N): HostState[N] {
  return (typeof window === "undefined" ? undefined : window.__tarnwickHostState?.[name]) ?? NO_HOST_STATE[name];
}
