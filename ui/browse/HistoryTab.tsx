import { useState } from "react";
import { listFilesCached } from "../cache/listingCache";
import type { FileRecord } from "../service/types";
import { FileList } from "./FileList";
import { ListPlaceholder } from "./ListPlaceholder";
import { PaginationBar } from "./PaginationBar";
import { useCachedListing } from "./useCachedListing";

const PAGE_SIZE = 30;

export interface HistoryTabProps {
  /** Opens the patient in the Patients tab; given to the list's patient links. */
  onPatientClick: (id: string, name: string) => void;
}

/** Every uploaded file, newest pages first as the service orders them, 30 to a page. */
export function HistoryTab({ onPatientClick }: HistoryTabProps) {
  const [page, setPage] = useState(1);
  const {
    rows: files,
    totalPages,
    loading,
  } = useCachedListing<FileRecord>(
    (callbacks) => listFilesCached({ page, limit: PAGE_SIZE, ...callbacks }),
    "Failed to fetch files:",
    [page],
  );

  return (
    <div className="flex flex-col">
      {loading ? (
        <ListPlaceholder list="history" />
      ) : (
        <FileList files={files} onPatientClick={onPatientClick} headingLevel={2} />
      )}
      {!loading && totalPages > 1 && (
        <PaginationBar className="mt-4" page={page} totalPages={totalPages} onPageChange={setPage} />
      )}
    </div>
  );
}
