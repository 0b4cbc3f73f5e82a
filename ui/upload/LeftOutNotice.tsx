import { Info, X } from "lucide-react";
import { Button, cn } from "../controls";

export interface LeftOutNoticeProps {
  /** What was left out and why; nothing is shown while null. */
  text: string | null;
  onDismiss: () => void;
  className?: string;
}

/**
 * Says which files of a drop, a pick or a watched folder were left out, without holding anything up: not a
 * dialog, and it stays until dismissed or replaced. The live region is always there, so that a screen reader
 * announces each new text as it appears.
 */
export function LeftOutNotice({ text, onDismiss, className }: LeftOutNoticeProps) {
  return (
    <div role="status" aria-live="polite" data-slot="left-out-notice" className={className}>
      {text && (
        <div
          className={cn(
            "flex items-start gap-2 rounded-lg border border-base-300 bg-base-50 px-3 py-2 text-xs text-foreground",
          )}
        >
          <Info aria-hidden="true" className="mt-0.5 size-3.5 shrink-0 text-muted-foreground" />
          <p className="min-w-0 flex-1 break-words">{text}</p>
          <Button type="button" variant="ghost" size="icon-xs" aria-label="Dismiss" onClick={onDismiss}>
            <X aria-hidden="true" />
          </Button>
        </div>
      )}
    </div>
  );
}
