import { useEffect, useId, useLayoutEffect, useState, type RefObject } from "react";
import { useDropzone, type DropzoneInputProps, type DropzoneRootProps } from "react-dropzone";
import { CloudUpload, LoaderCircle } from "lucide-react";
import { cn } from "../controls";
import { onHostEvent, type DropPoint } from "../host/events";
import { ACCEPT_ATTRIBUTE, leftOutNotice, sortFiles } from "./acceptance";
import { filesFromZoneEvent } from "./folderReading";
import { LeftOutNotice } from "./LeftOutNotice";
import { focusUploadQueue } from "./UploadQueuePanel";

export interface FileDropOptions {
  /** The accepted files of one drop or one dialog pick, in order; never called with none. */
  onFilesDropped: (files: File[]) => void;
  /** While true the zone ignores drops, clicks and keys and is out of the tab order. */
  disabled?: boolean;
}

// A file let go outside a drop zone would make the web view open it in place of the interface. Drags over
// anything but an enabled zone are marked "no drop" so they are refused, and any drop that still arrives
// (the host's own drop layer delivers one wherever the pointer is) is cancelled.
function useSwallowStrayDrops() {
  useEffect(() => {
    const refuse = (event: DragEvent) => {
      if (event.defaultPrevented) return; // an enabled zone has accepted this drag
      event.preventDefault();
      if (event.dataTransfer) event.dataTransfer.dropEffect = "none";
    };
    const swallow = (event: DragEvent) => event.preventDefault();
    document.addEventListener("dragover", refuse);
    document.addEventListener("drop", swallow);
    return () => {
      document.removeEventListener("dragover", refuse);
      document.removeEventListener("drop", swallow);
    };
  }, []);
}

// Files dropped from outside reach the page only after the host has read any folders among them, which
// can take a while for a big tree: the zone under the pointer shows it is busy meanwhile, and says why
// when the host refuses the drop.
function useHostDropStatus(root: RefObject<HTMLElement | null>) {
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  useEffect(() => {
    const isUnderPointer = ({ x, y }: DropPoint) => {
      const element = document.elementFromPoint(x, y);
      return element !== null && (root.current?.contains(element) ?? false);
    };
    const stopStart = onHostEvent("drop-start", (drop) => {
      if (!isUnderPointer(drop)) return;
      setBusy(true);
      setNotice(null);
    });
    const stopEnd = onHostEvent("drop-end", (drop) => {
      setBusy(false);
      if (drop.refused && isUnderPointer(drop)) setNotice(drop.refused);
    });
    return () => {
      stopStart();
      stopEnd();
    };
  }, [root]);
  return { busy, notice, clearNotice: () => setNotice(null) };
}

/**
 * The behaviour every drop zone shares: folder reading, the acceptance rules, the file dialog with its type
 * filter, and the refusal of drops elsewhere on the page. Spread `getRootProps()` on the zone and
 * `getInputProps()` on a hidden <input> inside it; `isDragActive` is on while a drag carrying files is over it.
 */
function useFileDrop({ onFilesDropped, disabled = false }: FileDropOptions) {
  // Files of the last drop or pick that will not be sent: the user chose them, so they are told.
  const [leftOut, setLeftOut] = useState<string | null>(null);
  const zone = useDropzone({
    disabled,
    multiple: true,
    noPaste: true,
    preventDropOnDocument: false,
    getFilesFromEvent: filesFromZoneEvent,
    // The zone does not judge files before the drop; the acceptance rules run on the gathered list.
    onDrop: (files: File[]) => {
      hostDrop.clearNotice();
      const intake = sortFiles(files);
      setLeftOut(leftOutNotice(intake));
      if (intake.accepted.length > 0) onFilesDropped(intake.accepted);
    },
  });
  const hostDrop = useHostDropStatus(zone.rootRef);
  useSwallowStrayDrops();
  // A zone that is off stays focusable from script, out of the tab order: the focus of a keyboard user on
  // it, or handed back to it by a dialog closing, is not lost to the top of the window. Once its files are
  // in the queue, the focus moves on to the queue that shows them.
  const root = zone.rootRef;
  useLayoutEffect(() => {
    if (disabled && root.current !== null && document.activeElement === root.current) focusUploadQueue();
  });
  const offProps = disabled ? { tabIndex: -1, onFocusCapture: () => void focusUploadQueue() } : {};
  return {
    getRootProps: (props?: DropzoneRootProps) => zone.getRootProps({ ...props, ...offProps }),
    getInputProps: (props?: DropzoneInputProps) => {
      const input = zone.getInputProps({ ...props, accept: ACCEPT_ATTRIBUTE });
      // The input sits inside the zone's button, and a control inside a control is announced twice or not
      // at all. Hidden this way it is out of the accessibility tree and the tab order, keeps its place in
      // the zone's layout and still opens the dialog when the zone clicks it.
      return { ...input, "aria-hidden": true, style: { ...input.style, visibility: "hidden" as const } };
    },
    isDragActive: zone.isDragActive && !disabled,
    /** The host is reading a drop made on this zone. */
    busy: hostDrop.busy && !disabled,
    /** Why the host refused the last drop made on this zone, until the next one. */
    notice: hostDrop.notice,
    /** Which files of the last drop or pick were left out and why, until dismissed or the next one. */
    leftOut,
    dismissLeftOut: () => setLeftOut(null),
  };
}

export interface FileDropAreaProps extends FileDropOptions {
  /** "area": the Upload tab's big zone; "strip": the one-line zone of an opened patient. */
  variant?: "area" | "strip";
  className?: string;
}

/** What a screen reader says after a zone's own text: the hint on screen names only the usual kinds. */
export const ACCEPTED_FILES_DESCRIPTION =
  "Accepts images, PDF and Word documents, STL models, DICOM files and ZIP archives, up to 25 MB each.";

/**
 * A drop zone that also opens the file dialog on click, Enter or Space. Its accessible name is its visible
 * text, so that speech input users can say what they see; what it accepts is its description.
 */
export function FileDropArea({ onFilesDropped, disabled = false, variant = "area", className }: FileDropAreaProps) {
  const { getRootProps, getInputProps, isDragActive, busy, notice, leftOut, dismissLeftOut } = useFileDrop({
    onFilesDropped,
    disabled,
  });
  const descriptionId = useId();
  const strip = variant === "strip";
  const Icon = busy ? LoaderCircle : CloudUpload;
  return (
    <>
      <div
        {...getRootProps({
          role: "button",
          "aria-describedby": descriptionId,
          "aria-disabled": disabled || undefined,
          "aria-busy": busy || undefined,
          "data-drop-zone": "",
          "data-drag-active": isDragActive || undefined,
          className: cn(
            "flex cursor-pointer items-center justify-center border-2 border-dashed border-base-300 text-center outline-none " +
              "transition-colors duration-200 hover:border-base-400 hover:bg-base-50 " +
              "focus-visible:ring-2 focus-visible:ring-ring/50",
            strip ? "gap-2 rounded-lg px-4 py-3" : "min-h-[200px] flex-col gap-3 rounded-[0.75rem] p-6",
            isDragActive && "border-accent-600 bg-accent-600/5 hover:border-accent-600 hover:bg-accent-600/5",
            disabled && "pointer-events-none opacity-50",
            className,
          ),
        })}
      >
        <input {...getInputProps()} />
        <span id={descriptionId} hidden>
          {ACCEPTED_FILES_DESCRIPTION}
        </span>
        <Icon
          aria-hidden="true"
          className={cn(
            strip ? "size-4" : "size-10",
            isDragActive || busy ? "text-accent-600" : "text-muted-foreground",
            busy && "animate-spin",
          )}
        />
        {busy ? (
          <p className="text-sm font-medium text-accent-600">Reading files...</p>
        ) : isDragActive ? (
          <p className="text-sm font-medium text-accent-600">Drop files here...</p>
        ) : strip ? (
          <p className="text-sm text-muted-foreground">Drop files or click to upload</p>
        ) : (
          <div className="flex flex-col gap-1">
            <p className="text-sm font-medium">Drag &amp; drop files here</p>
            <p className="text-xs text-muted-foreground">
              or click to browse. Images, PDFs, STL, DICOM, ZIP (max 25MB)
            </p>
          </div>
        )}
        {notice && !busy && (
          <p role="alert" className="text-xs text-destructive-text">
            {notice}
          </p>
        )}
      </div>
      {/* Beside the zone, not in it: the zone is a button, and its dismiss button must not sit inside one. */}
      <LeftOutNotice text={leftOut} onDismiss={dismissLeftOut} />
    </>
  );
}
