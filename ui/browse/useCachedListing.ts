import { useEffect, useLayoutEffect, useRef, useState, type DependencyList } from "react";
import type { ListingCallbacks } from "../cache/listingCache";
import type { Pagination } from "../service/types";

export interface CachedListing<T> {
  rows: T[];
  totalPages: number;
  /** True until the first page arrives, and again when a load starts with no rows on screen. */
  loading: boolean;
}

/**
 * A paged listing shown from the cache first: the stored page at once, then the service's page in its place.
 * `load` starts one listing with the callbacks it is given and runs again whenever `deps` change. Only the
 * latest load reaches the screen; one that starts with rows on screen leaves them there until its page
 * arrives. A failure is logged as `console.error(failureText, failure)`.
 */
export function useCachedListing<T>(
  load: (callbacks: ListingCallbacks<T>) => Promise<void>,
  failureText: string,
  deps: DependencyList,
): CachedListing<T> {
  const [rows, setRows] = useState<T[]>([]);
  const [totalPages, setTotalPages] = useState(1);
  const [loading, setLoading] = useState(true);
  // Read by the load at its start, so the rows themselves are not among the effect's dependencies. Set once
  // the rows are on screen (a render may be thrown away), before any effect of that commit runs.
  const shownRows = useRef(rows);
  useLayoutEffect(() => {
    shownRows.current = rows;
  });

  useEffect(() => {
    const signal = { cancelled: false };
    if (shownRows.current.length === 0) setLoading(true);
    const show = (data: T[], pagination: Pagination) => {
      if (signal.cancelled) return;
      setRows(data);
      setTotalPages(pagination.totalPages);
      setLoading(false);
    };
    void load({
      signal,
      onCached: show,
      onFresh: show,
      onError: (failure) => {
        if (signal.cancelled) return;
        console.error(failureText, failure);
        setLoading(false);
      },
    });
    return () => {
      signal.cancelled = true;
    };
    // `load` is a new closure on every render; `deps` say when it would ask for another page.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the caller's deps stand for what `load` reads
  }, deps);

  return { rows, totalPages, loading };
}
