import fc from "fast-check";
import { readKeptQueue, type KeptRow } from "./queuePersistence";

// Each property runs a hundred cases or more; a busy machine must not fail them on time alone.
vi.setConfig({ testTimeout: 60_000 });

// The queue file is whatever is on disk: written by this version, an older or newer one, another program or
// a broken disk. Reading it never throws, and hands back only rows the queue can use.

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
const queueFile = fc.oneof(
  fc.record({ version: fc.constantFrom(1, 2, 0, "1", null), rows: fc.oneof(fc.array(row), fc.anything()) }),
  fc.jsonValue(),
  fc.anything(),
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

describe("reading the queue file", () => {
  it("never throws; a queue of this version gives its usable rows in order, anything else nothing", () => {
    fc.assert(
      fc.property(queueFile, (value) => {
        const rows = readKeptQueue(value);
        const queue = value as { version?: unknown; rows?: unknown } | null;
        const ours = typeof queue === "object" && queue !== null && queue.version === 1 && Array.isArray(queue.rows);
        if (!ours) return rows === null;
        const expected = (queue.rows as unknown[]).filter(
          (r): r is KeptRow => typeof r === "object" && r !== null && usable(r as KeptRow),
        );
        return rows !== null && rows.length === expected.length && rows.every((r, i) => r === expected[i]);
      }),
      { numRuns: 500 },
    );
  });

  it("gives back every row written, through the JSON text on disk", () => {
    fc.assert(
      fc.property(fc.array(keptRow.filter((r) => usable(r as KeptRow) && Number.isFinite(r.size))), (written) => {
        const read = readKeptQueue(JSON.parse(JSON.stringify({ version: 1, rows: written })));
        expect(read).toEqual(written);
      }),
    );
  });
});
