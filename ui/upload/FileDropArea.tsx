import { useEffect } from "react";
import { useDropzone, type DropzoneInputProps } from "react-dropzone";
import { CloudUpload } from "lucide-react";
import { cn } from "../controls";
import { ACCEPT_ATTRIBUTE, acceptFiles } from "./acceptance";
import { filesFromZoneEvent } from "./folderReading";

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

/**
 * The behaviour every drop zone shares: folder reading, the acceptance rules, the file dialog with its type
 * filter, and the refusal of drops elsewhere on the page. Spread `getRootProps()` on the zone and
 * `getInputProps()` on a hidden <input> inside it; `isDragActive` is on while a drag carrying files is over it.
 */
export function useFileDrop({ onFilesDropped, disabled = false }: FileDropOptions) {
  const zone = useDropzone({
    disabled,
    multiple: true,
    noPaste: true,
    preventDropOnDocument: false,
    getFilesFromEvent: filesFromZoneEvent,
    // The zone does not judge files before the drop; the acceptance rules run on the gathered list.
    onDrop: (files: File[]) => {
      const accepted = acceptFiles(files);
      if (accepted.length > 0) onFilesDropped(accepted);
    },
  });
  useSwallowStrayDrops();
  return {
    getRootProps: zone.getRootProps,
    getInputProps: (props?: DropzoneInputProps) => zone.getInputProps({ ...props, accept: ACCEPT_ATTRIBUTE }),
    isDragActive: zone.isDragActive && !disabled,
  };
}

export interface FileDropAreaProps extends FileDropOptions {
  /** "area": the Upload tab's big zone; "strip": the one-line zone of an opened patient. */
  variant?: "area" | "strip";
  className?: string;
}

/** A drop zone that also opens the file dialog on click, Enter or Space. */
export function FileDropArea({ onFilesDropped, disabled = false, variant = "area", className }: FileDropAreaProps) {
  const { getRootProps, getInputProps, isDragActive } = useFileDrop({ onFilesDropped, disabled });
  const strip = variant === "strip";
  return (
    <div
      {...getRootProps({
        role: "button",
        "aria-label": "Upload files",
        "aria-disabled": disabled || undefined,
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
      <CloudUpload
        aria-hidden="true"
        className={cn(strip ? "size-4" : "size-10", isDragActive ? "text-accent-600" : "text-muted-foreground")}
      />
      {isDragActive ? (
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
    </div>
  );
}
