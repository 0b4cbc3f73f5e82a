import type { FileRecord, Patient } from "../service/types";
import { authStore } from "../session/authStore";
import { fakeHost } from "../test/fakeHost";
import { announceRunEnd } from "./runSummary";
import { setQueue } from "../test/queue";
import { startUploadWorker } from "./runUploads";
import type { UploadWorker } from "./uploadWorker";
import { uploadStore, type QueueItem, type QueueStatus } from "./uploadStore";

// The upload goes through the real request helper and HTTP bridge client; the host behind them is faked.
const host = fakeHost();
vi.mock("../cache/listingCache", () => ({ clearFileCache: vi.fn(async () => {}) }));

const patient: Patient = { id: "p1", firstName: "Anna", lastName: "Haddad", orderCount: 0 };
const record = (name: string): FileRecord => ({
  id: `id-${name}`,
  name,
  size: 1,
  mimeType: "application/pdf",
  type: "document",
  createdAt: "2025-03-05T10:00:00Z",
});

let worker: UploadWorker;
let stop: () => void;
beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  setQueue([]);
  authStore.setState({ token: "t1", user: null });
  host.commands.notify_run_finished = () => true;
  ({ worker, stop } = startUploadWorker());
});
afterEach(() => stop());

const row = (id: string, status: QueueStatus, patientName = "Anna Haddad"): QueueItem => ({
  id,
  file: new File(["x"], `${id}.pdf`),
  patientId: "p1",
  patientName,
  status,
});

describe("given a run that has ended", () => {
  it("tells the host how many of its files went up and how many failed, for whom", async () => {
    const answers = [
      new Response(JSON.stringify(record("a.pdf"))),
      "error sending request",
      new Response(JSON.stringify(record("c.pdf"))),
    ];
    host.service = () => {
      const next = answers.shift()!;
      if (typeof next === "string") throw next;
      return next;
    };
    const files = ["a.pdf", "b.pdf", "c.pdf"].map((name) => new File(["x"], name, { type: "application/pdf" }));

    await worker.runUploads(files, patient, () => {});

    expect(host.calls).toEqual([["notify_run_finished", { uploaded: 2, failed: 1, patientName: "Anna Haddad" }]]);
  });

  it("a resumed run tells it too, without a name when its files were for several patients", async () => {
    authStore.setState({ token: "t1", user: { id: "u1", name: "A", email: "a@clinic.test", image: null } });
    setQueue([
      { ...row("a", "interrupted"), owner: "a@clinic.test" },
      { ...row("b", "interrupted", "Pieter van der Berg"), owner: "a@clinic.test" },
    ]);
    // Each is looked for on the service first (nothing there), then sent.
    host.service = (request) =>
      new Response(
        JSON.stringify(request.method === "GET" ? { data: [], pagination: { totalPages: 1 } } : record("a.pdf")),
      );

    await worker.resumeUploads();

    expect(host.calls).toEqual([["notify_run_finished", { uploaded: 2, failed: 0, patientName: "" }]]);
  });

  it("a retry by hand tells it too", async () => {
    setQueue([{ ...row("a", "error"), error: "Upload failed" }]);
    host.service = () => new Response(JSON.stringify(record("a.pdf")));

    await worker.retryUploads(["a"]);

    expect(host.calls).toEqual([["notify_run_finished", { uploaded: 1, failed: 0, patientName: "Anna Haddad" }]]);
  });

  it.each<[string, QueueItem[], string[], { uploaded: number; failed: number } | null]>([
    [
      "counts only the run's own rows",
      [row("a", "completed"), row("other", "error")],
      ["a"],
      { uploaded: 1, failed: 0 },
    ],
    ["leaves out rows the user removed", [row("a", "error")], ["a", "gone"], { uploaded: 0, failed: 1 }],
    ["tells nothing when nothing ended", [row("a", "completed"), row("b", "interrupted")], ["gone", "b"], null],
  ])("%s", async (_, queue, runIds, told) => {
    setQueue(queue);
    await announceRunEnd(uploadStore, runIds);
    expect(host.calls).toEqual(told ? [["notify_run_finished", { ...told, patientName: "Anna Haddad" }]] : []);
  });

  it("a host that cannot notify changes nothing", async () => {
    host.commands.notify_run_finished = () => {
      throw "Command notify_run_finished not found";
    };
    setQueue([row("a", "completed")]);
    await expect(announceRunEnd(uploadStore, ["a"])).resolves.toBeUndefined();
  });
});
