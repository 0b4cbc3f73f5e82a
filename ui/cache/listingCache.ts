import { openStore, type StoreHandle, type StoreOptions } from "../host/store";
import { listFiles, listPatients } from "../service/api";
import type { FileRecord, Listing, Pagination, Patient } from "../service/types";

/**
 * One stored listing page. `timestamp` (ms since the epoch) is when it was stored: for the pages not yet used
 * in this run, the last time they were used.
 */
export interface CachedPage<T> {
  data: T[];
  pagination: Pagination;
  timestamp: number;
}

/** Set `cancelled` when the view no longer wants reports; a cancelled load reports and stores nothing. */
export interface ListingSignal {
  cancelled: boolean;
}

/** How a cached listing reports: the stored page, then the service's page, or the failure when there is neither. */
export interface ListingCallbacks<T> {
  signal?: ListingSignal;
  onCached?: (data: T[], pagination: Pagination) => void;
  onFresh?: (data: T[], pagination: Pagination) => void;
  onError?: (failure: unknown) => void;
}

export interface CachedPatientQuery extends ListingCallbacks<Patient> {
  page?: number | null;
  limit?: number | null;
  search?: string | null;
}

export interface CachedFileQuery extends ListingCallbacks<FileRecord> {
  page?: number | null;
  limit?: number | null;
  patientId?: string | null;
  type?: string | null;
}

const PATIENT_CACHE = "patient-cache.json";
const FILE_CACHE = "file-cache.json";

/**
 * How many keys (query and search text) each cache keeps: the most recently used. Every search typed is a key
 * of its own, so without a bound the patient cache would grow with each one.
 */
export const MAX_CACHED_KEYS = 100;

/** What a listing cache is made of: where its pages are kept, and where fresh pages come from. */
export interface ListingCacheDeps {
  openStore: (name: string, options: StoreOptions) => Promise<StoreHandle>;
  listPatients: typeof listPatients;
  listFiles: typeof listFiles;
}

export interface ListingCache {
  /** Reports the stored page for the query at once, then the service's page, which replaces the stored one. */
  listPatientsCached(query: CachedPatientQuery): Promise<void>;
  /** As `listPatientsCached`, for file pages; a failure to store the fresh page goes unmentioned. */
  listFilesCached(query: CachedFileQuery): Promise<void>;
  /** Forgets every stored file page (after uploads, so lists fetch afresh). Never fails. */
  clearFileCache(): Promise<void>;
  /** Forgets every stored page of both kinds, so the next account sees nothing of the previous one. */
  clearListingCaches(): Promise<void>;
}

interface Recency {
  usedThisRun: Set<string>;
  storedAt: Map<string, number>;
}

function isCachedPage<T>(value: unknown): value is CachedPage<T> {
  return typeof value === "object" && value !== null && Array.isArray((value as CachedPage<T>).data);
}

/**
 * A listing cache over the stores `deps.openStore` opens: it keeps one handle per store and which keys it
 * used in its run, so two caches never share either.
 */
export function createListingCache(deps: ListingCacheDeps): ListingCache {
  // Which keys each cache used in this run, least recent first, and when the pages not used yet were stored.
  const recencies = new Map<string, Recency>();

  function recencyOf(name: string): Recency {
    let recency = recencies.get(name);
    if (!recency) recencies.set(name, (recency = { usedThisRun: new Set(), storedAt: new Map() }));
    return recency;
  }

  function markUsed(name: string, key: string): void {
    const { usedThisRun } = recencyOf(name);
    usedThisRun.delete(key);
    usedThisRun.add(key);
  }

  const openedStores = new Map<string, Promise<StoreHandle>>();

  // One handle per store for the whole run; a failed open is forgotten so the next use tries again.
  function cacheStore(name: string): Promise<StoreHandle> {
    const known = openedStores.get(name);
    if (known) return known;
    const opening = deps.openStore(name, { autoSave: true, defaults: {} });
    openedStores.set(name, opening);
    opening.catch(() => openedStores.delete(name));
    return opening;
  }

  function listPatientsCached(query: CachedPatientQuery): Promise<void> {
    const page = query.page ?? 1;
    const limit = query.limit ?? 20;
    const search = query.search ?? "";
    return listCached(PATIENT_CACHE, `p:${page}:${limit}:${search}`, query, () =>
      deps.listPatients({ page, limit, search: search || undefined }),
    ).then((storeFailure) => {
      if (storeFailure !== undefined) console.warn("Failed to cache patients:", storeFailure.failure);
    });
  }

  async function listFilesCached(query: CachedFileQuery): Promise<void> {
    const page = query.page ?? 1;
    const limit = query.limit ?? 20;
    const patientId = query.patientId ?? "";
    const type = query.type ?? "";
    await listCached(FILE_CACHE, `f:${page}:${limit}:${patientId}:${type}`, query, () =>
      deps.listFiles({ page, limit, patientId: patientId || undefined, type: type || undefined }),
    );
  }

  function clearFileCache(): Promise<void> {
    return clearStore(FILE_CACHE);
  }

  async function clearListingCaches(): Promise<void> {
    await clearStore(PATIENT_CACHE);
    await clearStore(FILE_CACHE);
  }

  // Answers the store failure, if storing the fresh page failed, so each listing decides whether to mention it.
  async function listCached<T>(
    storeName: string,
    key: string,
    query: ListingCallbacks<T>,
    fetchPage: () => Promise<Listing<T>>,
  ): Promise<{ failure: unknown } | undefined> {
    const cancelled = () => query.signal?.cancelled === true;
    markUsed(storeName, key);

    let cached: CachedPage<T> | undefined;
    try {
      const value = await (await cacheStore(storeName)).get(key);
      if (isCachedPage<T>(value)) cached = value;
    } catch {
      // An unreadable store is the same as no stored page.
    }
    if (cached && !cancelled()) query.onCached?.(cached.data, cached.pagination);

    // A cancelled load would report nothing, so the service is not asked.
    if (cancelled()) return undefined;

    let fresh: Listing<T>;
    try {
      fresh = await fetchPage();
    } catch (failure) {
      // With a stored page on screen the view keeps it; the failure only matters when there is nothing to show.
      if (!cached && !cancelled()) query.onError?.(failure);
      return undefined;
    }
    if (cancelled()) return undefined;

    query.onFresh?.(fresh.data, fresh.pagination);
    let store: StoreHandle;
    try {
      store = await cacheStore(storeName);
      await store.set(key, { data: fresh.data, pagination: fresh.pagination, timestamp: Date.now() });
    } catch (failure) {
      return { failure };
    }
    try {
      await dropLeastRecentlyUsed(storeName, store);
    } catch {
      // Best effort: the next stored page tries again.
    }
    return undefined;
  }

  // Keeps the MAX_CACHED_KEYS most recently used keys. Keys used in this run are the most recent, in the order
  // of their use; the others count from when their page was stored, read once per run and only when the
  // cache is over its bound.
  async function dropLeastRecentlyUsed(name: string, store: StoreHandle): Promise<void> {
    const keys = await store.keys();
    if (keys.length <= MAX_CACHED_KEYS) return;
    const { usedThisRun, storedAt } = recencyOf(name);
    const present = new Set(keys);
    const notUsedYet = keys.filter((key) => !usedThisRun.has(key));
    await Promise.all(
      notUsedYet
        .filter((key) => !storedAt.has(key))
        .map(async (key) => {
          const page = await store.get(key);
          const timestamp = isCachedPage(page) ? page.timestamp : undefined;
          storedAt.set(key, typeof timestamp === "number" ? timestamp : 0);
        }),
    );
    notUsedYet.sort((a, b) => (storedAt.get(a) ?? 0) - (storedAt.get(b) ?? 0));
    const leastRecentFirst = [...notUsedYet, ...[...usedThisRun].filter((key) => present.has(key))];
    for (const key of leastRecentFirst.slice(0, keys.length - MAX_CACHED_KEYS)) {
      usedThisRun.delete(key);
      storedAt.delete(key);
      await store.delete(key);
    }
  }

  async function clearStore(name: string): Promise<void> {
    recencies.delete(name);
    try {
      const store = await cacheStore(name);
      for (const key of await store.keys()) await store.delete(key);
    } catch {
      // Clearing is best effort; a page left behind is replaced by the next fresh answer for its key.
    }
  }

  return { listPatientsCached, listFilesCached, clearFileCache, clearListingCaches };
}

// The app's one cache, over the host's stores and the service. The screens reach it through the functions
// below, so that a store handle and the recency of its keys are shared by every list for the whole run.
const appCache = createListingCache({ openStore, listPatients, listFiles });

export const listPatientsCached = (query: CachedPatientQuery): Promise<void> => appCache.listPatientsCached(query);

export const listFilesCached = (query: CachedFileQuery): Promise<void> => appCache.listFilesCached(query);

export const clearFileCache = (): Promise<void> => appCache.clearFileCache();

export const clearListingCaches = (): Promise<void> => appCache.clearListingCaches();
