import { openStore } from "../host/store";
import type { Listing } from "../service/types";
import { fakeHost } from "../test/fakeHost";
import { entries, failOperation, opens, resetFakeStores } from "../test/fakeStore";
import { createListingCache, MAX_CACHED_KEYS, type ListingCacheDeps } from "./listingCache";

// The stores are the host's, faked; the listings are fakes handed to one cache, which the whole file shares
// as the app shares its own.
fakeHost();
const patients = vi.fn<ListingCacheDeps["listPatients"]>();
const files = vi.fn<ListingCacheDeps["listFiles"]>();
const { clearFileCache, clearListingCaches, listFilesCached, listPatientsCached } = createListingCache({
  openStore,
  listPatients: patients,
  listFiles: files,
});

const PATIENTS = "patient-cache.json";
const FILES = "file-cache.json";

const page = <T>(data: T[]): Listing<T> => ({ data, pagination: { totalPages: 3, total: 41 } });
const stored = <T>(data: T[]) => ({ ...page(data), timestamp: 1 });

/** Runs one cached listing and answers what it reported, in order. */
function recorder() {
  const events: unknown[][] = [];
  return {
    events,
    signal: { cancelled: false },
    onCached: (data: unknown[]) => void events.push(["cached", data]),
    onFresh: (data: unknown[]) => void events.push(["fresh", data]),
    onError: (failure: unknown) => void events.push(["error", failure]),
  };
}

beforeEach(() => {
  resetFakeStores();
  patients.mockReset();
  files.mockReset();
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe("cache keys", () => {
  it.each([
    ["p:1:20:", () => listPatientsCached({})],
    ["p:1:20:", () => listPatientsCached({ page: null, limit: null, search: null })],
    ["p:0:20:ward:7 a", () => listPatientsCached({ page: 0, search: "ward:7 a" })],
    ["f:2:30::", () => listFilesCached({ page: 2, limit: 30 })],
    ["f:1:20:pat-1:image", () => listFilesCached({ patientId: "pat-1", type: "image" })],
  ])("stores under %s", async (key, run) => {
    patients.mockResolvedValue(page([{ id: "p" }]) as never);
    files.mockResolvedValue(page([{ id: "f" }]) as never);
    await run();
    const store = entries(key.startsWith("p:") ? PATIENTS : FILES);
    expect([...store.keys()]).toEqual([key]);
    expect(store.get(key)).toMatchObject({ ...page([{ id: key[0] }]), timestamp: expect.any(Number) });
  });

  it("asks the service with the defaults applied and empty filters left out", async () => {
    patients.mockResolvedValue(page([]));
    files.mockResolvedValue(page([]));
    await listPatientsCached({ search: "" });
    await listFilesCached({ page: 2, patientId: "x" });
    expect(patients).toHaveBeenCalledWith({ page: 1, limit: 20, search: undefined });
    expect(files).toHaveBeenCalledWith({ page: 2, limit: 20, patientId: "x", type: undefined });
  });
});

describe("stale while revalidate", () => {
  it("reports the stored page strictly before asking the service, then the fresh one", async () => {
    entries(PATIENTS).set("p:1:20:", stored(["old"]));
    const r = recorder();
    patients.mockImplementation(async () => {
      r.events.push(["service asked"]);
      return page(["new"]) as never;
    });
    await listPatientsCached(r);
    expect(r.events).toEqual([["cached", ["old"]], ["service asked"], ["fresh", ["new"]]]);
    expect(entries(PATIENTS).get("p:1:20:")).toMatchObject({ data: ["new"] });
  });

  it.each([
    ["with a stored page: only the stored page", true, [["cached", ["old"]]]],
    ["without one: only the failure", false, [["error", "error sending request"]]],
  ])("when the service fails %s", async (_case, hasStored, expected) => {
    if (hasStored) entries(FILES).set("f:1:20::", stored(["old"]));
    files.mockRejectedValue("error sending request");
    const r = recorder();
    await listFilesCached(r);
    expect(r.events).toEqual(expected);
  });

  it("treats an unreadable store as no stored page", async () => {
    failOperation(PATIENTS, "get");
    patients.mockResolvedValue(page(["new"]) as never);
    const r = recorder();
    await listPatientsCached(r);
    expect(r.events).toEqual([["fresh", ["new"]]]);
  });

  it("warns about a patient page it could not store, but not about a file page", async () => {
    failOperation(PATIENTS, "set");
    failOperation(FILES, "set");
    patients.mockResolvedValue(page([]));
    files.mockResolvedValue(page([]));
    await listPatientsCached({});
    await listFilesCached({});
    expect(console.warn).toHaveBeenCalledTimes(1);
    expect(console.warn).toHaveBeenCalledWith("Failed to cache patients:", "set failed for patient-cache.json");
  });
});

describe("cancellation", () => {
  it("after the stored page: the fresh page is neither reported nor stored", async () => {
    entries(FILES).set("f:1:20::", stored(["old"]));
    const r = recorder();
    const onCached = r.onCached;
    r.onCached = (data) => {
      onCached(data);
      r.signal.cancelled = true;
    };
    files.mockResolvedValue(page(["new"]) as never);
    await listFilesCached(r);
    expect(r.events).toEqual([["cached", ["old"]]]);
    expect(entries(FILES).get("f:1:20::")).toMatchObject({ data: ["old"] });
  });

  it("before anything: reports nothing, not even a failure", async () => {
    const r = recorder();
    r.signal.cancelled = true;
    entries(PATIENTS).set("p:1:20:", stored(["old"]));
    patients.mockRejectedValue("down");
    await listPatientsCached(r);
    await listFilesCached({ ...r, onCached: undefined });
    expect(r.events).toEqual([]);
  });
});

describe("given a cache at its bound of keys", () => {
  const search = (i: number) => `patient ${i}`;
  const key = (i: number) => `p:1:20:${search(i)}`;
  beforeEach(async () => {
    // What this file's earlier tests used is forgotten, as in a new run.
    await clearListingCaches();
    patients.mockResolvedValue(page([]));
  });

  it("a new key drops the least recently used one, and a page read again counts as used", async () => {
    expect(MAX_CACHED_KEYS).toBe(100);
    for (let i = 0; i < 100; i++) await listPatientsCached({ search: search(i) });
    await listPatientsCached({ search: search(0) });
    // Read from the cache only: the service fails, so nothing is stored, yet the key was used.
    patients.mockRejectedValueOnce("offline");
    await listPatientsCached({ search: search(1) });
    await listPatientsCached({ search: search(100) });
    await listPatientsCached({ search: search(101) });
    const kept = [...entries(PATIENTS).keys()];
    expect(kept).toHaveLength(100);
    expect(kept).toEqual(expect.arrayContaining([key(0), key(1), key(100), key(101)]));
    expect(kept).not.toContain(key(2));
    expect(kept).not.toContain(key(3));
  });

  it("pages left from an earlier run go oldest first, and the other cache keeps its own", async () => {
    // 150 pages stored by earlier runs, page i at time i, written in a mixed order.
    for (let i = 0; i < 150; i++) {
      const n = (i * 7) % 150;
      entries(PATIENTS).set(key(n), { ...stored([]), timestamp: n });
    }
    entries(FILES).set("f:1:20::", stored([]));
    await listPatientsCached({ search: search(10) }); // used now, however old its page
    await listPatientsCached({ search: "new" });
    const kept = new Set(entries(PATIENTS).keys());
    expect(kept.size).toBe(100);
    const expected = [key(10), "p:1:20:new", ...Array.from({ length: 98 }, (_, i) => key(52 + i))];
    expect(kept).toEqual(new Set(expected));
    expect(entries(FILES).size).toBe(1);
  });
});

describe("clearing", () => {
  it("clearFileCache empties only the file pages", async () => {
    entries(FILES).set("f:1:20::", stored([])).set("f:2:20::", stored([]));
    entries(PATIENTS).set("p:1:20:", stored([]));
    await clearFileCache();
    expect(entries(FILES).size).toBe(0);
    expect(entries(PATIENTS).size).toBe(1);
  });

  it("clearListingCaches empties the file pages even when the patient store fails", async () => {
    entries(FILES).set("f:1:20::", stored([]));
    entries(PATIENTS).set("p:1:20:", stored([]));
    failOperation(PATIENTS, "keys");
    await expect(clearListingCaches()).resolves.toBeUndefined();
    expect(entries(FILES).size).toBe(0);
  });

  it("opened each store once for all of the above", () => {
    expect(opens.filter((name) => name === PATIENTS)).toHaveLength(1);
    expect(opens.filter((name) => name === FILES)).toHaveLength(1);
  });
});
