import { useLayoutEffect, useRef, type ComponentProps, type ReactNode } from "react";
import * as DialogPrimitive from "@radix-ui/react-dialog";
import { XIcon } from "lucide-react";
import { cn } from "../cn";

type ContentProps = Omit<ComponentProps<typeof DialogPrimitive.Content>, "children">;

/**
 * A modal dialog owned by its caller.
 * - `open`, `onOpenChange(open)`: the owner's flag; Escape, a click on the overlay and the close button call
 *   `onOpenChange(false)`.
 * - `showCloseButton` (default true): the cross in the top-right corner.
 * - `className` styles the panel (narrow it with e.g. "sm:max-w-lg"); other Radix Content props pass through
 *   (`onOpenAutoFocus`, `aria-describedby`, ...).
 * Children: put a `DialogHeader` with a `DialogTitle` (required for screen readers) and, optionally, a
 * `DialogDescription` first (without one, pass `aria-describedby={undefined}`). Focus starts at the first
 * focusable element inside, stays inside, and returns where it was on close.
 */
export function ModalDialog({
  open,
  onOpenChange,
  showCloseButton = true,
  className,
  children,
  onCloseAutoFocus,
  ...props
}: ContentProps & {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  showCloseButton?: boolean;
  children?: ReactNode;
}) {
  // Radix gives focus back to its own Trigger, which owner-opened dialogs do not use; remember instead what had
  // focus when the dialog opened and return there.
  const returnFocusTo = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    if (open) returnFocusTo.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  }, [open]);

  return (
    <DialogPrimitive.Root open={open} onOpenChange={onOpenChange}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay
          data-slot="dialog-overlay"
          className="fixed inset-0 z-50 bg-black/50 data-[state=closed]:animate-fade-out data-[state=open]:animate-fade-in"
        />
        <DialogPrimitive.Content
          data-slot="dialog-content"
          // Radix hides the rest of the page from screen readers; this says so to those that read the dialog
          // itself, and to checkers that otherwise see an ordinary group over a hidden page.
          aria-modal="true"
          className={cn(
            "fixed top-1/2 left-1/2 z-50 grid w-full max-w-[calc(100%-2rem)] -translate-x-1/2 -translate-y-1/2 gap-4 " +
              "rounded-lg border bg-background p-6 shadow-lg outline-none " +
              "data-[state=closed]:animate-zoom-out data-[state=open]:animate-zoom-in",
            className,
          )}
          onCloseAutoFocus={(event) => {
            onCloseAutoFocus?.(event);
            if (event.defaultPrevented) return;
            event.preventDefault();
            const target = returnFocusTo.current;
            returnFocusTo.current = null;
            if (target?.isConnected) target.focus();
          }}
          {...props}
        >
          {children}
          {showCloseButton && (
            <DialogPrimitive.Close
              data-slot="dialog-close"
              className={
                "absolute top-4 right-4 cursor-pointer rounded-sm opacity-70 outline-none transition-opacity " +
                "hover:opacity-100 focus-visible:opacity-100 focus-visible:ring-2 focus-visible:ring-ring/50 " +
                "disabled:pointer-events-none [&_svg]:pointer-events-none [&_svg]:size-4"
              }
            >
              <XIcon aria-hidden="true" />
              <span className="sr-only">Close</span>
            </DialogPrimitive.Close>
          )}
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}

/** Title and description stacked; centred in narrow windows, left-aligned from 640 px. */
export function DialogHeader({ className, ...props }: ComponentProps<"div">) {
  return (
    <div
      data-slot="dialog-header"
      className={cn("flex flex-col gap-2 text-center sm:text-left", className)}
      {...props}
    />
  );
}

/** The dialog's title; names the dialog for screen readers. */
export function DialogTitle({ className, ...props }: ComponentProps<typeof DialogPrimitive.Title>) {
  return (
    <DialogPrimitive.Title
      data-slot="dialog-title"
      className={cn("text-lg leading-none font-semibold", className)}
      {...props}
    />
  );
}

/** A muted line under the title; describes the dialog for screen readers. */
export function DialogDescription({ className, ...props }: ComponentProps<typeof DialogPrimitive.Description>) {
  return (
    <DialogPrimitive.Description
      data-slot="dialog-description"
      className={cn("text-sm text-muted-foreground", className)}
      {...props}
    />
  );
}
