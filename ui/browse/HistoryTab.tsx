import { useEffect, useRef, useState } from "react";
import { listFilesCached } from "../cache/listingCache";
import { Skeleton } from "../controls";
import type { FileRecord, Pagination } from "../service/types";
import { FileList } from "./FileList";
import { PaginationBar } from "./PaginationBar";

const PAGE_SIZE = 30;

export interface HistoryTabProps {
  /** Opens the patient in the Patients tab; given to the list's patient links. */
  onPatientClick: (id: string, name: string) => void;
}

/** Stands in for one day group of the file list while the first page loads. */
function HistoryPlaceholder() {
  return (
    <div data-testid="history-placeholder" aria-busy="true" className="flex flex-col gap-4">
      <div className="flex items-center gap-1.5">
        <Skeleton className="size-3.5" />
        <Skeleton className="h-3 w-28" />
      </div>
      {Array.from({ length: 6 }, (_, row) => (
        <div key={row} className="flex items-center gap-3 px-2 py-1.5">
          <Skeleton className="size-9 shrink-0 rounded-lg" />
          <div className="flex min-w-0 flex-1 flex-col gap-1.5">
            <Skeleton className="h-3.5 w-40" />
            <Skeleton className="h-3 w-28" />
          </div>
          <Skeleton className="h-5 w-12 shrink-0 rounded-full" />
        </div>
      ))}
    </div>
  );
}

/** Every uploaded file, newest pages first as the service orders them, 30 to a page. */
export function HistoryTab({ onPatientClick }: HistoryTabProps) {
  const [files, setFiles] = useState<FileRecord[]>([]);
  const [loading, setLoading] = useState(true);
  const [page, setPage] = useState(1);
  const [totalPages, setTotalPages] = useState(1);
  // Read by the load at its start: a page change keeps the old rows on screen instead of placeholders.
  const shownFiles = useRef(files);
  shownFiles.current = files;

  useEffect(() => {
    const signal = { cancelled: false };
    if (shownFiles.current.length === 0) setLoading(true);
    const show = (data: FileRecord[], pagination: Pagination) => {
      if (signal.cancelled) return;
      setFiles(data);
      setTotalPages(pagination.totalPages);
      setLoading(false);
    };
    void listFilesCached({
      page,
      limit: PAGE_SIZE,
      signal,
      onCached: show,
      onFresh: show,
      onError: (failure) => {
        if (signal.cancelled) return;
        console.error("Failed to fetch files:", failure);
        setLoading(false);
      },
    });
    return () => {
      signal.cancelled = true;
    };
  }, [page]);

  return (
    <div className="flex flex-col">
      {loading ? <HistoryPlaceholder /> : <FileList files={files} onPatientClick={onPatientClick} headingLevel={2} />}
      {!loading && totalPages > 1 && (
        <PaginationBar className="mt-4" page={page} totalPages={totalPages} onPageChange={setPage} />
      )}
    </div>
  );
}
