import { grantedFile } from "../host/grants";
import { fakeHost } from "../test/fakeHost";
import { hostQueuePersistence, type KeptRow } from "./queuePersistence";
import type { QueueItem } from "./uploadStore";

// The page's side of the kept queue, against a host that answers the "plugin:upload_queue|..." commands.
const host = fakeHost();

const kept = (id: string, status: KeptRow["status"], extra: Partial<KeptRow> = {}): KeptRow => ({
  id,
  owner: "anna@clinic.test",
  patientId: "p1",
  patientName: "Anna Haddad",
  grant: `g-${id}`,
  name: `${id}.pdf`,
  size: 10,
  type: "application/pdf",
  status,
  addedAt: 5,
  ...extra,
});

const item = (id: string, file: File, owner?: string): QueueItem => ({
  id,
  file,
  patientId: "p1",
  patientName: "Anna Haddad",
  status: "pending",
  addedAt: 9,
  ...(owner ? { owner } : {}),
});

describe("the kept upload queue", () => {
  it("brings back the owner's rows: failed ones failed, gone files failed, the others interrupted", async () => {
    host.commands["plugin:upload_queue|load"] = () => ({
      rows: [
        kept("sent-half", "uploading", { startedAt: 7 }),
        kept("waiting", "pending"),
        kept("gone", "pending"),
        kept("failed", "error", { error: "Patient archived" }),
        { id: 3 },
      ],
    });
    host.commands["plugin:file_grants|check"] = (args) =>
      Object.fromEntries((args.ids as string[]).map((id) => [id, id === "g-gone" ? "File not found" : null]));
    const rows = await hostQueuePersistence().load("anna@clinic.test");
    expect(rows.map((r) => [r.id, r.status, r.error ?? "", r.wasInFlight ?? false, r.file.size])).toEqual([
      ["sent-half", "interrupted", "", true, 10],
      ["waiting", "interrupted", "", false, 10],
      ["gone", "error", "File not found", false, 10],
      ["failed", "error", "Patient archived", false, 10],
    ]);
    expect(host.calls[0]).toEqual(["plugin:upload_queue|load", { owner: "anna@clinic.test" }]);
  });

  it("keeps a drop's granted rows in one call, and changes only rows it keeps", async () => {
    host.commands["plugin:upload_queue|add"] = () => null;
    host.commands["plugin:upload_queue|set"] = () => null;
    host.commands["plugin:upload_queue|remove"] = () => null;
    const persistence = hostQueuePersistence();
    await persistence.add([
      item("a", grantedFile("ga", "a.pdf", 10, "application/pdf"), "anna@clinic.test"),
      item("b", grantedFile("gb", "b.pdf", 20), "anna@clinic.test"),
      item("page", new File(["x"], "page.pdf"), "anna@clinic.test"),
      item("nobody", grantedFile("gn", "n.pdf", 1)),
    ]);
    persistence.setStatus(["a", "page"], "error", "HTTP 413");
    persistence.remove(["b", "page"]);
    persistence.forget("a");
    persistence.remove(["a"]);
    await new Promise((r) => setTimeout(r, 0));
    expect(host.calls.map(([name]) => name)).toEqual([
      "plugin:upload_queue|add",
      "plugin:upload_queue|set",
      "plugin:upload_queue|remove",
    ]);
    const added = host.calls[0][1].rows as KeptRow[];
    expect(added.map((r) => [r.id, r.grant, r.size, r.status, r.addedAt])).toEqual([
      ["a", "ga", 10, "pending", 9],
      ["b", "gb", 20, "pending", 9],
    ]);
    expect(host.calls[1][1]).toEqual({ ids: ["a"], status: "error", error: "HTTP 413" });
    expect(host.calls[2][1]).toEqual({ ids: ["b"] });
  });

  it("says so on the console and goes on in memory when the queue on disk could not be read or kept", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    host.commands["plugin:upload_queue|load"] = () => ({ rows: [], setAside: true });
    expect(await hostQueuePersistence().load("anna@clinic.test")).toEqual([]);
    expect(warn).toHaveBeenCalledWith(
      "The upload queue on disk could not be read; it was set aside and the queue starts empty",
    );
    host.commands["plugin:upload_queue|load"] = () => {
      throw "The upload queue cannot be kept on disk: disk I/O error";
    };
    expect(await hostQueuePersistence().load("anna@clinic.test")).toEqual([]);
    expect(warn).toHaveBeenLastCalledWith(
      "The upload queue is kept in memory only:",
      "The upload queue cannot be kept on disk: disk I/O error",
    );
  });
});
