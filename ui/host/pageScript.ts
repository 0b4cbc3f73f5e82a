// The script the host installs in its own pages at document start, before any of theirs runs. It is built
// on its own into one classic script (vite.page-script.config.ts) that the executable embeds. It gives the
// page its bridge key, and it is the page side of the host's drop layer and file dialog: WebKitGTK hands the
// page neither dropped files nor picked ones, so the host reads them, grants each, and this script turns
// them into the File objects and events a browser would give.

import { grantedFile } from "./grants";

/** What the host hands the script for one page. */
export interface PageSetup {
  key: string;
  commandBase: string;
  networkAvailable: boolean;
}

/** A file the host granted, as the host describes it. */
export interface HostFile {
  name: string;
  /** Empty when the system does not know it: the page decides by extension then. */
  type: string;
  size: number;
  lastModified: number;
  /** Inside a dropped folder ("visit/xrays/a.stl"); empty for a file dropped or picked itself. */
  relativePath: string;
  grant: string;
}

export interface DropPoint {
  x: number;
  y: number;
}

/** A drop the host has read: its files, or why it refused the whole drop. */
export interface HostDrop extends DropPoint {
  files?: HostFile[];
  refused?: string;
}

declare global {
  interface Window {
    __tarnwickNetworkAvailable?: boolean;
    /** Whether an enabled drop zone is under the point; the host refuses drops anywhere else. */
    __tarnwickDropZoneAt?: (x: number, y: number) => boolean;
    __tarnwickDropStarted?: (drop: DropPoint) => void;
    __tarnwickDeliverDrop?: (drop: HostDrop) => void;
    /** The accept list of the file input that opened the file dialog, for the dialog's filter. */
    __tarnwickFileInputAccept?: () => string;
    __tarnwickDeliverPick?: (pick: { files: HostFile[] }) => void;
  }
}

// What the host calls is fixed: no script of the page can replace or remove it.
function fix(name: keyof Window, value: unknown): void {
  Object.defineProperty(window, name, { value, enumerable: false });
}

const announce = (name: string, detail: object) => window.dispatchEvent(new CustomEvent(name, { detail }));

/** A File that names its grant and carries no bytes: an upload streams it from disk in the host. */
function fileOf(f: HostFile): File {
  const file = grantedFile(f.grant, f.name, f.size, f.type, f.lastModified);
  if (f.relativePath) {
    Object.defineProperty(file, "webkitRelativePath", { value: f.relativePath });
    Object.defineProperty(file, "path", { value: "/" + f.relativePath });
  }
  return file;
}

function transferOf(files: HostFile[]): DataTransfer {
  const transfer = new DataTransfer();
  for (const f of files) transfer.items.add(fileOf(f));
  return transfer;
}

const elementAt = (x: number, y: number) => document.elementFromPoint(x, y);

/** Installs the bridge key and the page side of drops, the file dialog and the network state. */
export function installPageScript(setup: PageSetup): void {
  fix("__TARNWICK__", Object.freeze({ key: setup.key, commandBase: setup.commandBase }));
  window.__tarnwickNetworkAvailable = setup.networkAvailable;

  fix("__tarnwickDropZoneAt", (x: number, y: number) =>
    Boolean(elementAt(x, y)?.closest('[data-drop-zone]:not([aria-disabled="true"])')),
  );
  fix("__tarnwickDropStarted", (drop: DropPoint) => announce("tarnwick-drop-start", { x: drop.x, y: drop.y }));
  // Only a drop event is sent: a made-up dragenter would leave the zone's drag look on after the drop.
  fix("__tarnwickDeliverDrop", (drop: HostDrop) => {
    const end = { x: drop.x, y: drop.y };
    if (drop.refused) {
      announce("tarnwick-drop-end", { ...end, refused: drop.refused });
      return;
    }
    const transfer = transferOf(drop.files ?? []);
    announce("tarnwick-drop-end", end);
    const target = elementAt(drop.x, drop.y) ?? document.body;
    target.dispatchEvent(
      new DragEvent("drop", {
        dataTransfer: transfer,
        clientX: drop.x,
        clientY: drop.y,
        bubbles: true,
        cancelable: true,
        composed: true,
      }),
    );
  });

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
  fix("__tarnwickFileInputAccept", () => fileInput?.accept ?? "");
  fix("__tarnwickDeliverPick", (pick: { files: HostFile[] }) => {
    if (!fileInput || !fileInput.isConnected || pick.files.length === 0) return;
    fileInput.files = transferOf(pick.files).files;
    fileInput.dispatchEvent(new Event("change", { bubbles: true }));
  });
}
