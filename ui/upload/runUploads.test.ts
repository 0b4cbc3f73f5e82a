import type { FileRecord, Patient } from "../service/types";
import { authStore } from "../session/authStore";
import { grantedFile } from "../host/grants";
import { fakeHost } from "../test/fakeHost";
import { queueOf, setQueue } from "../test/queue";
import { startUploadWorker } from "./runUploads";
import type { UploadWorker } from "./uploadWorker";

// The app's worker, made from the real host clients, request helper and session, against a fake host.
const host = fakeHost();
vi.mock("../cache/listingCache", () => ({ clearFileCache: vi.fn(async () => {}) }));

const patient: Patient = { id: "p1", firstName: "Ada", lastName: "Lovelace", orderCount: 0 };
const record = (name: string): FileRecord => ({
  id: `id-${name}`,
  name,
  size: 4,
  mimeType: "application/pdf",
  type: "document",
  createdAt: new Date().toISOString(),
});
const ada = { id: "u1", name: "Ada", email: "ada@clinic.test", image: null };

let worker: UploadWorker;
let stop: () => void;
beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  setQueue([]);
  authStore.setState({ token: "t1", user: ada });
  host.commands.notify_run_finished = () => true;
  ({ worker, stop } = startUploadWorker());
});
afterEach(() => {
  stop();
  delete window.__tarnwickRecovery;
});

describe("the app's upload worker", () => {
  it("costs no bridge call per file once a run is under way", { timeout: 60_000 }, async () => {
    host.service = async () => new Response(JSON.stringify(record("x.pdf")));
    const files = Array.from({ length: 300 }, (_, i) => {
      host.grantedBytes.set(`g${i}`, new Uint8Array(4));
      return grantedFile(`g${i}`, `IM${String(i).padStart(4, "0")}.dcm`, 4, "application/dicom");
    });
    await vi.waitFor(() => expect(host.allCalls).toContain("plugin:upload_queue|load"));
    host.allCalls = [];
    await worker.runUploads(files, patient, () => {});
    expect(queueOf().every((item) => item.status === "completed")).toBe(true);
    expect(host.requests).toHaveLength(300);
    // One call keeps the drop's rows, a few hand the uploads over, one empties the listings and one tells
    // the desktop how the run went: whatever the number of files.
    const calls = host.allCalls.filter((name) => name !== "plugin:store|load");
    expect(calls.filter((name) => name === "plugin:upload_queue|add")).toHaveLength(1);
    expect(calls.filter((name) => name === "plugin:http|upload_send").length).toBeLessThanOrEqual(8);
    expect(calls.length / files.length).toBeLessThan(0.05);
    expect(host.kept.size).toBe(0);
  });

  it("goes on by itself with the rows that were on their way when the page was started again", async () => {
    stop();
    window.__tarnwickRecovery = { reason: "the page's process ended" };
    host.grantedBytes.set("g-a", new Uint8Array(4));
    host.kept.set("a", {
      id: "a",
      owner: "ada@clinic.test",
      patientId: "p1",
      patientName: "Ada Lovelace",
      grant: "g-a",
      name: "a.pdf",
      size: 4,
      type: "application/pdf",
      status: "uploading",
      addedAt: Date.now() - 1000,
      startedAt: Date.now() - 500,
    });
    host.service = async (request) =>
      request.method === "GET"
        ? new Response(JSON.stringify({ data: [], pagination: { totalPages: 1 } }))
        : new Response(JSON.stringify(record("a.pdf")));
    ({ worker, stop } = startUploadWorker());
    await vi.waitFor(() => expect(queueOf().map((item) => item.status)).toEqual(["completed"]));
    // Looked for on the service before it went again: it may have been stored when the page went away.
    expect(host.requests.map((request) => request.method)).toEqual(["GET", "POST"]);
    expect(host.kept.size).toBe(0);
  });
});
