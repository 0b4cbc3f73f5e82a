import { useRef, type KeyboardEvent } from "react";
import { Minus, Plus, RotateCcw } from "lucide-react";
import { Button, DialogDescription, DialogTitle, ModalDialog } from "../controls";
import type { FileRecord } from "../service/types";
import { formatFileSize } from "./formatFileSize";
import { ZoomPanView, type ZoomControls } from "./ZoomPanView";

export interface FilePreviewDialogProps {
  file: FileRecord;
  /** Local URL of the picture to show. */
  previewUrl: string;
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

const footerDate = new Intl.DateTimeFormat("en-GB", { day: "2-digit", month: "short", year: "numeric" });

/** "05 Mar 2025"; "Invalid Date" when `createdAt` cannot be parsed. */
function formatFooterDate(createdAt: string): string {
  const date = new Date(createdAt);
  return Number.isNaN(date.getTime()) ? String(date) : footerDate.format(date);
}

const toolButton = "size-8 p-0";

type ZoomAction = keyof ZoomControls;

// "=" is the unshifted "+" on most layouts; with a modifier held the keys are the window's own shortcuts.
function zoomActionFor(event: KeyboardEvent): ZoomAction | null {
  if (event.ctrlKey || event.metaKey || event.altKey) return null;
  switch (event.key) {
    case "+":
    case "=":
      return "zoomIn";
    case "-":
      return "zoomOut";
    case "0":
      return "reset";
    default:
      return null;
  }
}

/** A zoomable view of an image file with its details. */
export function FilePreviewDialog({ file, previewUrl, open, onOpenChange }: FilePreviewDialogProps) {
  const controls = useRef<ZoomControls>(null);
  const onKeyDown = (event: KeyboardEvent) => {
    const action = zoomActionFor(event);
    if (!action) return;
    event.preventDefault();
    controls.current?.[action]();
  };
  return (
    <ModalDialog
      open={open}
      onOpenChange={onOpenChange}
      onKeyDown={onKeyDown}
      className="w-[95vw] max-w-[896px] gap-0 overflow-hidden p-0 sm:max-w-[896px] max-h-[90vh]"
    >
      <DialogTitle className="sr-only">{file.name}</DialogTitle>
      <DialogDescription className="sr-only">Preview of {file.name}</DialogDescription>
      <div className="flex items-center gap-1 border-b bg-row-hover py-2 pr-12 pl-4">
        <Button
          type="button"
          variant="ghost"
          size="sm"
          className={toolButton}
          aria-label="Zoom out"
          aria-keyshortcuts="-"
          onClick={() => controls.current?.zoomOut()}
        >
          <Minus aria-hidden="true" />
        </Button>
        <Button
          type="button"
          variant="ghost"
          size="sm"
          className={toolButton}
          aria-label="Zoom in"
          aria-keyshortcuts="+"
          onClick={() => controls.current?.zoomIn()}
        >
          <Plus aria-hidden="true" />
        </Button>
        <Button
          type="button"
          variant="ghost"
          size="sm"
          className={toolButton}
          aria-label="Reset zoom"
          aria-keyshortcuts="0"
          onClick={() => controls.current?.reset()}
        >
          <RotateCcw aria-hidden="true" />
        </Button>
      </div>
      <div className="flex h-[calc(90vh-112px)] w-full items-center justify-center bg-muted/40">
        <ZoomPanView src={previewUrl} alt={file.name} controlsRef={controls} />
      </div>
      <div className="flex min-w-0 items-center gap-4 border-t bg-row-hover px-4 py-2 text-xs text-muted-foreground">
        <span className="min-w-0 truncate font-medium text-foreground">{file.name}</span>
        <span className="shrink-0">{formatFileSize(file.size)}</span>
        <span className="shrink-0">{file.mimeType}</span>
        <span className="shrink-0">{formatFooterDate(file.createdAt)}</span>
      </div>
    </ModalDialog>
  );
}
