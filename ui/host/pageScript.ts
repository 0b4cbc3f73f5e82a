// The script the host installs in its own pages at document start, before any of theirs runs. It is built
// on its own into one classic script (vite.page-script.config.ts) that the executable embeds. It gives the
// page its bridge key, receives the host's events (events.ts), and it is the page side of the host's drop
// layer and file dialog: WebKitGTK hands the page neither dropped files nor picked ones, so the host reads
// them, grants each, and this script turns them into the File objects and events a browser would give.

import { emitHostEvent, type HostEventName, type HostEvents, type HostState } from "./events";
import { hostFileStandIn } from "./grants";
import type { HostFile } from "./types";

/** What the host hands the script for one page. */
export interface PageSetup {
  bridge: HostBridge;
  /** The host's state when the page starts. */
  state: HostState;
}

declare global {
  interface Window {
    /** Whether an enabled drop zone is under the point; the host refuses drops anywhere else. */
    __tarnwickDropZoneAt?: (x: number, y: number) => boolean;
    /** The accept list of the file input that opened the file dialog, for the dialog's filter. */
    __tarnwickFileInputAccept?: () => string;
  }
}

// What the host calls is fixed: no script of the page can replace or remove it.
function fix(name: keyof Window, value: unknown): void {
  Object.defineProperty(window, name, { value, enumerable: false });
}

// Each file names its grant and carries no bytes: an upload streams it from disk in the host.
function transferOf(files: HostFile[]): DataTransfer {
  const transfer = new DataTransfer();
  for (const f of files) transfer.items.add(hostFileStandIn(f));
  return transfer;
}

const elementAt = (x: number, y: number) => document.elementFromPoint(x, y);

// Only a drop event is sent: a made-up dragenter would leave the zone's drag look on after the drop.
function deliverDrop(drop: HostEvents["drop-end"]): void {
  if (drop.refused || !drop.files) return;
  const target = elementAt(drop.x, drop.y) ?? document.body;
  target.dispatchEvent(
    new DragEvent("drop", {
      dataTransfer: transferOf(drop.files),
      clientX: drop.x,
      clientY: drop.y,
      bubbles: true,
      cancelable: true,
      composed: true,
    }),
  );
}

/** Installs the bridge key, the host's events and the page side of drops and the file dialog. */
export function installPageScript(setup: PageSetup): void {
  fix("__TARNWICK__", Object.freeze({ ...setup.bridge }));
  for (const name of Object.keys(setup.state) as (keyof HostState)[]) emitHostEvent(name, setup.state[name]);

  // The file dialog is the host's too: it asks which input opened it, for the input's type filter, and
  // hands that input the picked files as an ordinary change.
  let fileInput: HTMLInputElement | null = null;
  document.addEventListener(
    "click",
    (event) => {
      if (event.target instanceof HTMLInputElement && event.target.type === "file") fileInput = event.target;
    },
    true,
  );
  const deliverPick = (pick: HostEvents["pick"]) => {
    if (!fileInput || !fileInput.isConnected || pick.files.length === 0) return;
    fileInput.files = transferOf(pick.files).files;
    fileInput.dispatchEvent(new Event("change", { bubbles: true }));
  };

  // What the script itself does with an event, once the page's listeners have had it: a drop zone learns
  // that its drop has ended before the drop arrives.
  const deliveries: { [N in HostEventName]?: (detail: HostEvents[N]) => void } = {
    "drop-end": deliverDrop,
    pick: deliverPick,
  };
  fix("__tarnwickHostEvent", <N extends HostEventName>(name: N, detail: HostEvents[N]) => {
    emitHostEvent(name, detail);
    deliveries[name]?.(detail);
  });
  fix("__tarnwickDropZoneAt", (x: number, y: number) =>
    Boolean(elementAt(x, y)?.closest('[data-drop-zone]:not([aria-disabled="true"])')),
  );
  fix("__tarnwickFileInputAccept", () => fileInput?.accept ?? "");
}
