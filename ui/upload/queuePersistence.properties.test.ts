import fc from "fast-check";
import { isKeptRow, restoredItem, type KeptRow } from "./queuePersistence";

// Each property runs a hundred cases or more; a busy machine must not fail them on time alone.
vi.setConfig({ testTimeout: 60_000 });

// The kept rows come from the host's database, which an older or newer version may have written: reading
// them never throws, and hands back only rows the queue can use.

const status = fc.constantFrom("pending", "uploading", "interrupted", "error", "completed", "sent", "");
const keptRow = fc.record(
  {
    id: fc.string(),
    patientId: fc.string(),
    patientName: fc.string(),
    grant: fc.string(),
    name: fc.string(),
    size: fc.oneof(fc.nat(), fc.double()),
    type: fc.string(),
    status,
    error: fc.string(),
    owner: fc.string(),
    addedAt: fc.nat(),
    startedAt: fc.nat(),
    wasInFlight: fc.boolean(),
  },
  { requiredKeys: [] },
);
// Rows as written, and rows with a member missing or of another type.
const row = fc.oneof(
  keptRow,
  fc.anything(),
  fc.tuple(keptRow, fc.anything()).map(([r, x]) => ({ ...r, id: x })),
);

const usable = (r: KeptRow) =>
  typeof r.id === "string" &&
  typeof r.patientId === "string" &&
  typeof r.patientName === "string" &&
  typeof r.grant === "string" &&
  typeof r.name === "string" &&
  typeof r.size === "number" &&
  typeof r.owner === "string" &&
  ["pending", "uploading", "interrupted", "error"].includes(r.status);

describe("reading the kept rows", () => {
  it("never throws, and takes exactly the usable rows, each back in the queue waiting or failed", () => {
    fc.assert(
      fc.property(fc.array(row), (rows) => {
        const taken = rows.filter(isKeptRow);
        expect(taken).toEqual(
          rows.filter((r): r is KeptRow => typeof r === "object" && r !== null && usable(r as KeptRow)),
        );
        for (const kept of taken) {
          const item = restoredItem(kept, null);
          expect(item.status).toBe(kept.status === "error" ? "error" : "interrupted");
          expect([item.id, item.file.name, item.file.size, item.owner]).toEqual([
            kept.id,
            kept.name,
            kept.size,
            kept.owner,
          ]);
          // A row that was on its way, or may have reached the service, is looked for before it goes again.
          if (item.status === "interrupted") {
            expect(item.wasInFlight).toBe(kept.status === "uploading" || kept.wasInFlight === true);
          }
        }
      }),
      { numRuns: 500 },
    );
  });
});
