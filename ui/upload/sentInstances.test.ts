import type { FileRecord } from "../service/types";
import { findStored } from "./lostAnswers";
import { findDuplicates } from "./preflight";
import { instanceKeeper, knownInstances, noteUid, type SentInstance } from "./sentInstances";
import type { QueueItem } from "./uploadStore";

// Media exports name every series' slices alike, and a scanner's slices share one size: only the SOP
// Instance UID tells two of them apart.
const slice = (name: string, uid: string | null, size = 5000) => {
  const file = new File(["x"], name, { type: "application/dicom" });
  Object.defineProperty(file, "size", { value: size });
  noteUid(file, uid);
  return file;
};
const record = (id: string, name: string, size = 5000, createdAt = "2026-03-01T10:00:00Z"): FileRecord => ({
  id,
  name,
  size,
  createdAt,
  patientId: "p1",
  mimeType: "application/dicom",
  type: "dicom",
});
const sent = (uid: string, recordId: string, sentAt = Date.parse("2026-03-01T10:00:00Z")): SentInstance => ({
  uid,
  recordId,
  name: "IMG00001",
  size: 5000,
  sentAt,
});

describe("the check for files the patient already has, with DICOM instances known", () => {
  const stored = [record("f1", "IMG00001"), record("f2", "report.pdf", 800)];
  const report = new File(["x"], "report.pdf");
  Object.defineProperty(report, "size", { value: 800 });
  it.each([
    [
      "a slice of another series under the same name and size",
      slice("IMG00001", "2.25.2"),
      [sent("2.25.1", "f1")],
      false,
    ],
    ["the same slice again", slice("IMG00001", "2.25.1"), [sent("2.25.1", "f1")], true],
    ["the same slice renamed", slice("COPY0001", "2.25.1"), [sent("2.25.1", "f1")], true],
    ["a slice whose record this app did not send: by name and size", slice("IMG00001", "2.25.2"), [], true],
    ["a file without a UID: by name and size", slice("IMG00001", null), [sent("2.25.1", "f1")], true],
    ["a slice sent whose answer was lost", slice("IMG00009", "2.25.9"), [sent("2.25.9", "")], true],
    ["a file of no DICOM at all: by name and size", report, [sent("2.25.1", "f1")], true],
  ])("%s", (_, file, kept, duplicate) => {
    expect(findDuplicates([file], stored, [], "p1", knownInstances(kept)).length > 0).toBe(duplicate);
  });

  it("tells this session's completed slices apart by UID too", () => {
    const done = { id: "r1", file: slice("IMG00001", "2.25.1"), patientId: "p1", status: "completed" } as QueueItem;
    const held = [slice("IMG00001", "2.25.2"), slice("IMG00001", "2.25.1")];
    expect(findDuplicates(held, [], [done], "p1", knownInstances([])).map((d) => d.file)).toEqual([held[1]]);
  });
});

describe("the lookup of lost answers, with DICOM instances known", () => {
  const since = Date.parse("2026-03-01T09:59:00Z");
  const row = (id: string, file: File): { item: QueueItem; since: number } => ({
    item: { id, file, patientId: "p1", patientName: "A B", status: "pending" },
    since,
  });
  const listing = (data: FileRecord[]) => async () => ({ data, pagination: { totalPages: 1 } });

  it("credits each record to one row, never to a slice of another instance", async () => {
    const first = row("a", slice("IMG00001", "2.25.1"));
    const second = row("b", slice("IMG00001", "2.25.2"));
    const records = [record("f1", "IMG00001"), record("f2", "IMG00001")];
    // f1 is kept as the first series' slice; f2's answer was lost, so nothing is kept of it.
    const identify = async () => knownInstances([sent("2.25.1", "f1")]);
    const found = await findStored([second, first], listing(records), identify);
    expect(found.get("a")?.id).toBe("f1");
    expect(found.get("b")?.id).toBe("f2");
    // Without f2, the second slice is not taken for the first one's record.
    const alone = await findStored([second], listing([records[0]]), identify);
    expect(alone.size).toBe(0);
  });

  it("credits each record once when nothing is known of instances", async () => {
    const rows = [row("a", slice("IMG00001", null)), row("b", slice("IMG00001", null))];
    const found = await findStored(rows, listing([record("f1", "IMG00001")]));
    expect([...found.values()].map((r) => r.id)).toEqual(["f1"]);
  });
});

describe("keeping the instances sent", () => {
  it("keeps a run's slices in one call per patient, and nothing of files without a UID", async () => {
    vi.useFakeTimers();
    const remember = vi.fn(async () => {});
    const keeper = instanceKeeper(remember, 100);
    for (let i = 1; i <= 600; i++) keeper.stored("p1", slice(`IMG${i}`, `2.25.${i}`), 5000, { id: `f${i}` });
    keeper.stored("p1", slice("NOUID", null), 5000, { id: "x" });
    keeper.stored("p2", slice("IMG1", "2.25.1"), 5000, { id: "g1" });
    await vi.advanceTimersByTimeAsync(100);
    vi.useRealTimers();
    expect(remember).toHaveBeenCalledTimes(2);
    const calls = remember.mock.calls as unknown as Array<[string, Array<{ uid: string; recordId: string }>]>;
    expect(calls[0][0]).toBe("p1");
    expect(calls[0][1]).toHaveLength(600);
    expect(calls[0][1][0]).toEqual({ uid: "2.25.1", recordId: "f1", name: "IMG1", size: 5000 });
    expect(calls[1]).toEqual(["p2", [{ uid: "2.25.1", recordId: "g1", name: "IMG1", size: 5000 }]]);
  });
});
