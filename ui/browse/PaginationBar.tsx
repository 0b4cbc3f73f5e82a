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
  return (
    <nav aria-label="Pagination" className={cn("flex items-center justify-between gap-3", className)}>
      <Button variant="outline" size="sm" disabled={page <= 1} onClick={() => onPageChange(page - 1)}>
        Previous
      </Button>
      <span className="text-sm text-muted-foreground">
        Page {page} of {totalPages}
      </span>
      <Button variant="outline" size="sm" disabled={page >= totalPages} onClick={() => onPageChange(page + 1)}>
        Next
      </Button>
    </nav>
  );
}
