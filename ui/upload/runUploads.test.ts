import { clearFileCache } from "../cache/listingCache";
import type { FileRecord, Patient } from "../service/types";
import { authStore } from "../session/authStore";
import { fakeHost, type ServiceRequest } from "../test/fakeHost";
import { emitHostEvent } from "../host/events";
import { resumeUploads, retryUploads, runUploads, SIGNED_OUT_TEXT } from "./runUploads";
import { uploadStore } from "./uploadStore";

// The request helper, the HTTP bridge client and the service texts are the real ones; only the host is faked.
const host = fakeHost();
vi.mock("../cache/listingCache", () => ({ clearFileCache: vi.fn(async () => {}) }));

const patient: Patient = { id: "p1", firstName: "Ada", lastName: "Lovelace", orderCount: 0 };

// A response, a text the host fails the request with, or a function that answers when it likes.
type Answer = Response | string | (() => Promise<Response>);

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status });
}

function record(name: string): FileRecord {
  return {
    id: `id-${name}`,
    name,
    size: 1,
    mimeType: "application/pdf",
    type: "document",
    createdAt: "2025-03-05T10:00:00Z",
  };
}

const sentFile = async (request: ServiceRequest) => ((await request.form()).get("file") as File).name;

// Answers uploads in turn and records which file names were sent.
function serve(answers: Answer[]): string[] {
  const sent: string[] = [];
  host.service = async (request) => {
    sent.push(await sentFile(request));
    const answer = answers.shift()!;
    if (typeof answer === "string") throw answer;
    if (typeof answer === "function") return answer();
    return answer;
  };
  return sent;
}

const files = (...names: string[]) => names.map((name) => new File(["x"], name, { type: "application/pdf" }));
const rows = () => uploadStore.getState().queue.map(({ file, status, error }) => [file.name, status, error]);

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  uploadStore.setState({ queue: [] });
  authStore.setState({ token: "t1" });
  vi.mocked(clearFileCache).mockClear();
});

describe("runUploads", () => {
  it("ends each row with its own outcome and the service's text, then clears the file cache once", async () => {
    serve([
      json(200, record("a.pdf")),
      json(400, { error: "Patient archived" }),
      json(200, record("c.pdf")),
      new Response("", { status: 413 }),
      new Response("Unprocessable scan", { status: 422 }),
      "error sending request",
    ]);
    const done: FileRecord[] = [];
    await runUploads(files("a.pdf", "b.pdf", "c.pdf", "d.pdf", "e.pdf", "f.pdf"), patient, (r) => done.push(r));

    expect(rows()).toEqual([
      ["a.pdf", "completed", undefined],
      ["b.pdf", "error", "Patient archived"],
      ["c.pdf", "completed", undefined],
      ["d.pdf", "error", "HTTP 413"],
      ["e.pdf", "error", "Unprocessable scan"],
      ["f.pdf", "error", "Upload failed"],
    ]);
    expect(done.map((r) => [r.name, r.patientName])).toEqual([
      ["a.pdf", "Ada Lovelace"],
      ["c.pdf", "Ada Lovelace"],
    ]);
    expect(clearFileCache).toHaveBeenCalledTimes(1);
  });

  it("queues every file at once as pending, one upload at a time, each for the patient", async () => {
    let release!: () => void;
    serve([
      () => new Promise<Response>((r) => (release = () => r(json(200, record("a.pdf"))))),
      json(200, record("b.pdf")),
    ]);
    const run = runUploads(files("a.pdf", "b.pdf"), { ...patient, lastName: "" }, () => {});
    await vi.waitFor(() => expect(release).toBeDefined());
    expect(rows().map((r) => r[1])).toEqual(["uploading", "pending"]);
    expect(uploadStore.getState().queue.map((i) => i.patientName)).toEqual(["Ada ", "Ada "]);
    expect(host.requests).toHaveLength(1);
    expect((await host.requests[0].form()).get("patientId")).toBe("p1");
    release();
    await run;
    expect(rows().map((r) => r[1])).toEqual(["completed", "completed"]);
  });

  it("does not send a pending file whose row the user removed", async () => {
    let release!: () => void;
    const sent = serve([
      () => new Promise<Response>((r) => (release = () => r(json(200, record("a.pdf"))))),
      json(200, record("c.pdf")),
    ]);
    const done: string[] = [];
    const run = runUploads(files("a.pdf", "b.pdf", "c.pdf"), patient, (r) => done.push(r.name));
    await vi.waitFor(() => expect(release).toBeDefined());
    uploadStore.getState().removeFromQueue(uploadStore.getState().queue[1].id);
    release();
    await run;
    expect(sent).toEqual(["a.pdf", "c.pdf"]);
    expect(done).toEqual(["a.pdf", "c.pdf"]);
    expect(rows().map((r) => r[0])).toEqual(["a.pdf", "c.pdf"]);
  });

  it.each([
    ["signed out", null],
    ["someone else signed in", "t2"],
  ])("sends nothing more once %s", async (_, nextToken) => {
    let release!: () => void;
    const sent = serve([() => new Promise<Response>((r) => (release = () => r(json(200, record("a.pdf")))))]);
    const run = runUploads(files("a.pdf", "b.pdf", "c.pdf"), patient, () => {});
    await vi.waitFor(() => expect(release).toBeDefined());
    authStore.setState({ token: nextToken });
    release();
    await run;
    expect(sent).toEqual(["a.pdf"]);
    expect(rows()).toEqual([
      ["a.pdf", "completed", undefined],
      ["b.pdf", "error", SIGNED_OUT_TEXT],
      ["c.pdf", "error", SIGNED_OUT_TEXT],
    ]);
    expect(clearFileCache).toHaveBeenCalledTimes(1);
  });

  it("shows how far the running upload has got, in whole percent", async () => {
    let release!: () => void;
    serve([() => new Promise<Response>((r) => (release = () => r(json(200, record("a.pdf")))))]);
    const run = runUploads(files("a.pdf"), patient, () => {});
    await vi.waitFor(() => expect(release).toBeDefined());
    const progress = () => uploadStore.getState().queue[0].progress;
    // The host is asked how far the body has got ten times a second.
    for (const [sent, percent] of [
      [10, 0],
      [11, 1],
      [512, 50],
      [1000, 97],
    ]) {
      host.progress = { sent, total: 1024 };
      await vi.waitFor(() => expect(progress()).toBe(percent));
    }
    release();
    await run;
    expect(progress()).toBeUndefined();
  });

  it("resumes only the owner's interrupted rows, in order, and completes an in-flight one the service already has", async () => {
    authStore.setState({ token: "t1", user: { id: "u1", name: "A", email: "A@Clinic.test", image: null } });
    const began = Date.parse("2025-03-05T10:00:00Z");
    const interrupted = (name: string, owner: string, extra: object = {}) => ({
      id: name,
      file: new File(["xyz"], name, { type: "application/pdf" }),
      patientId: "p1",
      patientName: "Ada Lovelace",
      status: "interrupted" as const,
      owner,
      ...extra,
    });
    uploadStore.setState({
      queue: [
        interrupted("sent.pdf", "a@clinic.test", { wasInFlight: true, startedAt: began }),
        interrupted("other.pdf", "b@clinic.test"),
        interrupted("next.pdf", "a@clinic.test", { wasInFlight: true, startedAt: began }),
      ],
    });
    const uploads: string[] = [];
    host.service = async (request) => {
      if (request.url.includes("/api/files?")) {
        // Newest first: the stored copy of sent.pdf, and an older next.pdf from before the row began.
        return json(200, {
          data: [
            { ...record("sent.pdf"), size: 3, createdAt: "2025-03-05T10:00:02Z" },
            { ...record("next.pdf"), size: 3, createdAt: "2025-03-01T09:00:00Z" },
          ],
          pagination: { totalPages: 1 },
        });
      }
      uploads.push(await sentFile(request));
      return json(200, record("next.pdf"));
    };
    const done: string[] = [];
    await resumeUploads((r) => done.push(r.name));
    expect(uploads).toEqual(["next.pdf"]);
    expect(done).toEqual(["sent.pdf", "next.pdf"]);
    expect(rows().map((r) => [r[0], r[1]])).toEqual([
      ["sent.pdf", "completed"],
      ["other.pdf", "interrupted"],
      ["next.pdf", "completed"],
    ]);
  });

  it("shows a granted file's own failure when the host refuses it", async () => {
    serve(["File changed since it was added", "File not found"]);
    await runUploads(files("a.pdf", "b.pdf"), patient, () => {});
    expect(rows()).toEqual([
      ["a.pdf", "error", "File changed since it was added"],
      ["b.pdf", "error", "File not found"],
    ]);
  });

  describe("given transient failures", () => {
    const busy = (after = "1") =>
      new Response(JSON.stringify({ error: "Busy" }), { status: 503, headers: { "Retry-After": after } });

    it("waits for the one that failed and goes on with the next, then comes back to it", async () => {
      const sent = serve([busy(), json(200, record("b.pdf")), json(200, record("a.pdf"))]);
      const run = runUploads(files("a.pdf", "b.pdf"), patient, () => {});
      await vi.waitFor(() => expect(uploadStore.getState().queue[0].retryAt).toBeDefined());
      expect(uploadStore.getState().queue[0]).toMatchObject({ status: "pending", tries: 1 });
      await run;
      expect(sent).toEqual(["a.pdf", "b.pdf", "a.pdf"]);
      expect(rows()).toEqual([
        ["a.pdf", "completed", undefined],
        ["b.pdf", "completed", undefined],
      ]);
      expect(clearFileCache).toHaveBeenCalledTimes(1);
    });

    it("gives up after four tries with the service's text", async () => {
      const sent = serve([busy("0"), busy("0"), busy("0"), busy("0")]);
      await runUploads(files("a.pdf"), patient, () => {});
      expect(sent).toEqual(["a.pdf", "a.pdf", "a.pdf", "a.pdf"]);
      expect(rows()).toEqual([["a.pdf", "error", "Busy"]]);
    });

    it("looks for a file whose answer was lost before sending it again, and takes it from there", async () => {
      const uploads: string[] = [];
      host.service = async (request) => {
        if (request.url.includes("/api/files?")) {
          return json(200, {
            data: [{ ...record("a.pdf"), size: 1, createdAt: new Date().toISOString() }],
            pagination: { totalPages: 1 },
          });
        }
        uploads.push(await sentFile(request));
        throw "error sending request for url (http://localhost/api/files/upload)";
      };
      // The connection broke after the whole body had gone out.
      host.commands["plugin:http|fetch_outcome"] = () => ({ transient: true, bodySent: true });
      const done: string[] = [];
      await runUploads(files("a.pdf"), patient, (r) => done.push(r.name));
      expect(uploads).toEqual(["a.pdf"]);
      expect(done).toEqual(["a.pdf"]);
      expect(rows()).toEqual([["a.pdf", "completed", undefined]]);
    });
  });

  it("sends a failed row again by hand, and a signed-out one only for its own user", async () => {
    authStore.setState({ token: "t1", user: { id: "u1", name: "A", email: "ada@clinic.test", image: null } });
    const sent = serve([json(404, { error: "Patient not found" }), json(200, record("a.pdf"))]);
    await runUploads(files("a.pdf"), patient, () => {});
    expect(rows()).toEqual([["a.pdf", "error", "Patient not found"]]);
    uploadStore
      .getState()
      .addToQueue([
        {
          id: "theirs",
          file: files("b.pdf")[0],
          patientId: "p1",
          patientName: "Ada Lovelace",
          status: "error",
          error: SIGNED_OUT_TEXT,
          owner: "bob@clinic.test",
        },
      ]);
    await retryUploads(uploadStore.getState().queue.map((item) => item.id));
    expect(sent).toEqual(["a.pdf", "a.pdf"]);
    expect(rows()).toEqual([
      ["a.pdf", "completed", undefined],
      ["b.pdf", "error", SIGNED_OUT_TEXT],
    ]);
  });

  it("waits while the network is gone without spending tries, and goes on when it is back", async () => {
    emitHostEvent("network", { available: false });
    try {
      const sent = serve([json(200, record("a.pdf"))]);
      const run = runUploads(files("a.pdf"), patient, () => {});
      await new Promise((r) => setTimeout(r, 50));
      expect(sent).toEqual([]);
      expect(uploadStore.getState().queue[0]).toMatchObject({ status: "pending" });
      emitHostEvent("network", { available: true });
      await run;
      expect(sent).toEqual(["a.pdf"]);
      expect(rows()).toEqual([["a.pdf", "completed", undefined]]);
    } finally {
      emitHostEvent("network", { available: true });
    }
  });
});
