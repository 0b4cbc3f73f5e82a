import { useLayoutEffect, useRef } from "react";
import { Button, cn } from "../controls";

export interface PaginationBarProps {
  page: number;
  totalPages: number;
  onPageChange: (page: number) => void;
  className?: string;
}

/**
 * "Previous", "Page N of M", "Next". The buttons follow the page number, not only the count: when the
 * service's page count shrinks below the page on screen ("Page 3 of 2") the user can still step back.
 */
export function PaginationBar({ page, totalPages, onPageChange, className }: PaginationBarProps) {
  const previous = useRef<HTMLButtonElement>(null);
  const next = useRef<HTMLButtonElement>(null);
  const pressed = useRef<HTMLButtonElement | null>(null);
  // A button that turns disabled under the focus drops it to the top of the page: stepping onto the first
  // or last page hands the focus to the other button instead.
  useLayoutEffect(() => {
    const used = pressed.current;
    pressed.current = null;
    if (!used?.disabled) return;
    const focused = document.activeElement;
    if (focused !== used && focused !== document.body && focused !== null) return;
    (used === next.current ? previous : next).current?.focus();
  }, [page, totalPages]);
  const go = (to: number, button: HTMLButtonElement) => {
    pressed.current = button;
    onPageChange(to);
  };
  return (
    <nav aria-label="Pagination" className={cn("flex items-center justify-between gap-3", className)}>
      <Button
        ref={previous}
        variant="outline"
        size="sm"
        disabled={page <= 1}
        onClick={(event) => go(page - 1, event.currentTarget)}
      >
        Previous
      </Button>
      <span className="text-sm text-muted-foreground">
        Page {page} of {totalPages}
      </span>
      <Button
        ref={next}
        variant="outline"
        size="sm"
        disabled={page >= totalPages}
        onClick={(event) => go(page + 1, event.currentTarget)}
      >
        Next
      </Button>
    </nav>
  );
}
