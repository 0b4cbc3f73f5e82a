import { grantedFile } from "../host/grants";
import type { FileRecord, Patient } from "../service/types";
import { authStore } from "../session/authStore";
import { fakeUploadDeps, type FakeUploadDeps } from "../test/fakeUploads";
import type { ServiceRequest } from "../test/fakeHost";
import { acceptFiles } from "./acceptance";
import { createUploadWorker, SIGNED_OUT_TEXT, type UploadWorker } from "./uploadWorker";
import { queueItems, type QueueItem } from "./uploadStore";

// The worker is made from fakes of its host, kept queue, session and network (test/fakeUploads.ts); the
// request encoding and the reading of the service's answers are the real ones.

const patient: Patient = { id: "p1", firstName: "Ada", lastName: "Lovelace", orderCount: 0 };

// A response, a text the host fails the request with, or a function that answers when it likes.
type Answer = Response | string | (() => Promise<Response>);

function json(status: number, body: unknown, headers: Record<string, string> = {}): Response {
  return new Response(JSON.stringify(body), { status, headers });
}

function record(name: string, extra: Partial<FileRecord> = {}): FileRecord {
  return {
    id: `id-${name}`,
    name,
    size: 1,
    mimeType: "application/pdf",
    type: "document",
    createdAt: "2025-03-05T10:00:00Z",
    ...extra,
  };
}

const sentFile = async (request: ServiceRequest) => ((await request.form()).get("file") as File).name;
const files = (...names: string[]) => names.map((name) => new File(["x"], name, { type: "application/pdf" }));

let deps: FakeUploadDeps;
let worker: UploadWorker;
let stop: () => void;

// Answers uploads in turn and records which file names were sent.
function serve(answers: Answer[]): string[] {
  const sent: string[] = [];
  deps.serve = async (request) => {
    sent.push(await sentFile(request));
    const answer = answers.shift() ?? "no answer left in the test";
    if (typeof answer === "string") throw answer;
    if (typeof answer === "function") return answer();
    return answer;
  };
  return sent;
}

const rows = () => queueItems(deps.store.getState()).map(({ file, status, error }) => [file.name, status, error]);
const row = (index: number) => queueItems(deps.store.getState())[index];

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  authStore.setState({ token: "t1" });
  deps = fakeUploadDeps();
  worker = createUploadWorker(deps);
  stop = worker.start();
});
afterEach(() => stop());

describe("the upload worker", () => {
  it("ends each row with its own outcome and the service's text, then ends the run once", async () => {
    serve([
      json(200, record("a.pdf")),
      json(400, { error: "Patient archived" }),
      json(200, record("c.pdf")),
      new Response("", { status: 413 }),
      new Response("Unprocessable scan", { status: 422 }),
      "error sending request",
    ]);
    const done: FileRecord[] = [];
    await worker.runUploads(files("a.pdf", "b.pdf", "c.pdf", "d.pdf", "e.pdf", "f.pdf"), patient, (r) => done.push(r));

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
    expect(deps.runsEnded).toEqual([queueItems(deps.store.getState()).map((item) => item.id)]);
  });

  it("queues every file at once as pending, one upload at a time, each for the patient, never a moment idle between", async () => {
    let release!: () => void;
    serve([
      () => new Promise<Response>((r) => (release = () => r(json(200, record("a.pdf"))))),
      json(200, record("b.pdf")),
      json(200, record("c.pdf")),
    ]);
    // Between two files of a run some row is always being sent (the drop zones stay off).
    const idle: string[][] = [];
    deps.store.subscribe((state) => {
      if (state.counts.uploading === 0 && state.counts.pending > 0) idle.push(queueItems(state).map((i) => i.status));
    });
    const run = worker.runUploads(files("a.pdf", "b.pdf", "c.pdf"), { ...patient, lastName: "" }, () => {});
    await vi.waitFor(() => expect(release).toBeDefined());
    expect(rows().map((r) => r[1])).toEqual(["uploading", "pending", "pending"]);
    expect(queueItems(deps.store.getState()).map((i) => i.patientName)).toEqual(["Ada ", "Ada ", "Ada "]);
    expect(deps.uploads).toHaveLength(1);
    expect((await deps.uploads[0].form()).get("patientId")).toBe("p1");
    expect(deps.uploads[0].headers.get("authorization")).toBe("Bearer t1");
    release();
    await run;
    expect(rows().map((r) => r[1])).toEqual(["completed", "completed", "completed"]);
    expect(idle.slice(1)).toEqual([]); // only before the first file went out
  });

  it("hands the host many uploads in one call, not one call per file", async () => {
    deps.serve = async () => json(200, record("x.pdf"));
    const names = Array.from({ length: 150 }, (_, i) => `${i}.pdf`);
    await worker.runUploads(files(...names), patient, () => {});
    expect(rows().every((r) => r[1] === "completed")).toBe(true);
    expect(deps.uploads).toHaveLength(150);
    // At most 64 are handed over ahead of the one on the wire: a few calls for the whole run.
    expect(deps.sends).toBeLessThanOrEqual(6);
  });

  it("does not send a pending file whose row the user removed", async () => {
    let release!: () => void;
    const sent = serve([
      () => new Promise<Response>((r) => (release = () => r(json(200, record("a.pdf"))))),
      json(200, record("c.pdf")),
    ]);
    const done: string[] = [];
    const run = worker.runUploads(files("a.pdf", "b.pdf", "c.pdf"), patient, (r) => done.push(r.name));
    await vi.waitFor(() => expect(release).toBeDefined());
    deps.store.getState().removeFromQueue(row(1).id);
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
    const run = worker.runUploads(files("a.pdf", "b.pdf", "c.pdf"), patient, () => {});
    await vi.waitFor(() => expect(release).toBeDefined());
    deps.session.set(nextToken);
    release();
    await run;
    expect(sent).toEqual(["a.pdf"]);
    expect(rows()).toEqual([
      ["a.pdf", "completed", undefined],
      ["b.pdf", "error", SIGNED_OUT_TEXT],
      ["c.pdf", "error", SIGNED_OUT_TEXT],
    ]);
    expect(deps.runsEnded).toHaveLength(1);
  });

  it("shows how far the running upload has got, in whole percent", async () => {
    let release!: () => void;
    serve([() => new Promise<Response>((r) => (release = () => r(json(200, record("a.pdf")))))]);
    const run = worker.runUploads(files("a.pdf"), patient, () => {});
    await vi.waitFor(() => expect(release).toBeDefined());
    for (const [sent, percent] of [
      [10, 0],
      [11, 1],
      [512, 50],
      [1000, 97],
    ]) {
      deps.progress(sent, 1024);
      await vi.waitFor(() => expect(row(0).progress).toBe(percent));
    }
    expect(deps.store.getState().run).toMatchObject({ rows: 1, ended: 0, bytesLeft: 24 });
    release();
    await run;
    expect(row(0).progress).toBeUndefined();
  });

  describe("given a file whose bytes are not what was chosen", () => {
    it("sends nothing of a file held in the page that is not the size it was accepted at", async () => {
      const sent = serve([]);
      const [scan] = acceptFiles([new File(["x".repeat(300)], "upper-jaw.ply")]);
      // Its bytes change after it was accepted: what would go out is no longer what the user chose.
      const shrunk = new File(["x".repeat(10)], "upper-jaw.ply", { type: scan.type });
      Object.defineProperty(shrunk, "size", { value: 300 });
      await worker.runUploads([shrunk], patient, () => {});
      expect(sent).toEqual([]);
      expect(rows()).toEqual([["upper-jaw.ply", "error", "File changed since it was added"]]);
    });

    it("sends nothing of a granted file whose bytes on disk are not its size", async () => {
      const sent = serve([json(200, record("b.ply", { size: 300 }))]);
      deps.files.set("g-a", new Uint8Array(120));
      deps.files.set("g-b", new Uint8Array(300));
      await worker.runUploads([grantedFile("g-a", "a.ply", 300), grantedFile("g-b", "b.ply", 300)], patient, () => {});
      expect(rows()).toEqual([
        ["a.ply", "error", "File changed since it was added"],
        ["b.ply", "completed", undefined],
      ]);
      expect(sent).toEqual(["b.ply"]);
      expect((await deps.uploads[0].form()).get("file")).toHaveProperty("size", 300);
    });
  });

  it("resumes only the owner's interrupted rows, in order, and looks every one of them up first", async () => {
    deps.session.set("t1", "a@clinic.test");
    const began = Date.parse("2025-03-05T10:00:00Z");
    const interrupted = (name: string, owner: string, extra: Partial<QueueItem> = {}): QueueItem => ({
      id: name,
      file: new File(["xyz"], name, { type: "application/pdf" }),
      patientId: "p1",
      patientName: "Ada Lovelace",
      status: "interrupted",
      owner,
      addedAt: began,
      ...extra,
    });
    deps.store.getState().addToQueue([
      interrupted("sent.pdf", "a@clinic.test", { wasInFlight: true, startedAt: began }),
      interrupted("other.pdf", "b@clinic.test"),
      // Not marked in flight (a power cut may have lost the mark), yet stored: found all the same.
      interrupted("stored.pdf", "a@clinic.test"),
      interrupted("next.pdf", "a@clinic.test", { wasInFlight: true, startedAt: began }),
    ]);
    const uploads: string[] = [];
    deps.serve = async (request) => {
      if (request.method === "GET") {
        // Newest first: the stored copies of sent.pdf and stored.pdf, and a next.pdf from before the row began.
        return json(200, {
          data: [
            record("sent.pdf", { size: 3, createdAt: "2025-03-05T10:00:02Z" }),
            record("stored.pdf", { size: 3, createdAt: "2025-03-05T10:00:01Z" }),
            record("next.pdf", { size: 3, createdAt: "2025-03-01T09:00:00Z" }),
          ],
          pagination: { totalPages: 1 },
        });
      }
      uploads.push(await sentFile(request));
      return json(200, record("next.pdf", { size: 3 }));
    };
    const done: string[] = [];
    await worker.resumeUploads((r) => done.push(r.name));
    expect(uploads).toEqual(["next.pdf"]);
    expect(deps.listings).toHaveLength(1);
    expect(done).toEqual(["sent.pdf", "stored.pdf", "next.pdf"]);
    expect(rows().map((r) => [r[0], r[1]])).toEqual([
      ["sent.pdf", "completed"],
      ["other.pdf", "interrupted"],
      ["stored.pdf", "completed"],
      ["next.pdf", "completed"],
    ]);
  });

  it("shows a granted file's own failure when the host refuses it", async () => {
    serve(["File changed since it was added", "File not found", "File could not be read"]);
    await worker.runUploads(files("a.pdf", "b.pdf", "c.pdf"), patient, () => {});
    expect(rows()).toEqual([
      ["a.pdf", "error", "File changed since it was added"],
      ["b.pdf", "error", "File not found"],
      ["c.pdf", "error", "File could not be read"],
    ]);
  });

  describe("given transient failures", () => {
    const busy = (after = "1") => json(503, { error: "Busy" }, { "Retry-After": after });

    it("waits for the one that failed and goes on with the next, then comes back to it", async () => {
      const sent = serve([busy(), json(200, record("b.pdf")), json(200, record("a.pdf"))]);
      const run = worker.runUploads(files("a.pdf", "b.pdf"), patient, () => {});
      await vi.waitFor(() => expect(row(0).retryAt).toBeDefined());
      expect(row(0)).toMatchObject({ status: "pending", tries: 1 });
      await run;
      expect(sent).toEqual(["a.pdf", "b.pdf", "a.pdf"]);
      expect(rows()).toEqual([
        ["a.pdf", "completed", undefined],
        ["b.pdf", "completed", undefined],
      ]);
      expect(deps.runsEnded).toHaveLength(1);
    });

    it("sends a row that came due again before those the host holds that come after it", async () => {
      // b is still on the wire when a comes due again: c and d, handed to the host already, wait for a.
      const slow = () => new Promise<Response>((r) => setTimeout(() => r(json(200, record("b.pdf"))), 50));
      const sent = serve([busy("0"), slow, ...["a", "c", "d"].map((name) => json(200, record(`${name}.pdf`)))]);
      await worker.runUploads(files("a.pdf", "b.pdf", "c.pdf", "d.pdf"), patient, () => {});
      expect(sent).toEqual(["a.pdf", "b.pdf", "a.pdf", "c.pdf", "d.pdf"]);
      expect(rows().every((r) => r[1] === "completed")).toBe(true);
    });

    it("gives up after four tries with the service's text", async () => {
      const sent = serve([busy("0"), busy("0"), busy("0"), busy("0")]);
      await worker.runUploads(files("a.pdf"), patient, () => {});
      expect(sent).toEqual(["a.pdf", "a.pdf", "a.pdf", "a.pdf"]);
      expect(rows()).toEqual([["a.pdf", "error", "Busy"]]);
    });

    it("looks for a file whose answer was lost before sending it again, and takes it from there", async () => {
      const uploads: string[] = [];
      deps.serve = async (request) => {
        if (request.method === "GET") {
          return json(200, {
            data: [record("a.pdf", { size: 1, createdAt: new Date().toISOString() })],
            pagination: { totalPages: 1 },
          });
        }
        uploads.push(await sentFile(request));
        throw "error sending request for url (http://localhost/api/files/upload)";
      };
      // The connection broke after the whole body had gone out.
      deps.failureOutcome = { transient: true, bodySent: true };
      const done: string[] = [];
      await worker.runUploads(files("a.pdf"), patient, (r) => done.push(r.name));
      expect(uploads).toEqual(["a.pdf"]);
      expect(done).toEqual(["a.pdf"]);
      expect(rows()).toEqual([["a.pdf", "completed", undefined]]);
    });
  });

  describe("given an answer whose record names what the service stored", () => {
    const bytes = (name: string, size: number) => new File(["x".repeat(size)], name, { type: "application/pdf" });

    it("fails a file stored in part with what was stored, after one try again by itself", async () => {
      const partial = json(200, record("a.pdf", { size: 1258291 }));
      const sent = serve([partial, json(200, record("a.pdf", { size: 1258291 }))]);
      const done: string[] = [];
      await worker.runUploads([bytes("a.pdf", 3565158)], patient, (r) => done.push(r.name));
      expect(sent).toEqual(["a.pdf", "a.pdf"]);
      expect(rows()).toEqual([
        ["a.pdf", "error", "The service stored 1.2 MB of 3.4 MB; a partial copy is on the service"],
      ]);
      expect(done).toEqual([]);
    });

    it("takes the try again when it stores the whole file, and leaves a larger size alone", async () => {
      const sent = serve([
        json(200, record("a.pdf", { size: 2 })),
        json(200, record("a.pdf", { size: 5 })),
        json(200, record("b.pdf", { size: 9 })),
      ]);
      await worker.runUploads([bytes("a.pdf", 5), bytes("b.pdf", 5)], patient, () => {});
      expect(sent).toEqual(["a.pdf", "b.pdf", "a.pdf"]);
      expect(rows()).toEqual([
        ["a.pdf", "completed", undefined],
        ["b.pdf", "completed", undefined],
      ]);
    });
  });

  describe("given several files on the wire", () => {
    // Answers each upload when the test says so, by file name; listings with the records given.
    function held(listing: () => FileRecord[] = () => []) {
      const open = new Map<string, (response: Response) => void>();
      const sent: string[] = [];
      const onWireAtListing: number[] = [];
      deps.serve = async (request) => {
        if (request.method === "GET") {
          onWireAtListing.push(deps.onWire().length);
          return json(200, { data: listing(), pagination: { totalPages: 1 } });
        }
        const name = await sentFile(request);
        sent.push(name);
        return new Promise<Response>((resolve) => open.set(name, resolve));
      };
      const answer = async (name: string, response: Response = json(200, record(name))) => {
        await vi.waitFor(() => expect(open.has(name)).toBe(true));
        open.get(name)!(response);
        open.delete(name);
      };
      // The answers of uploads cut off are never waited for.
      const forget = () => open.clear();
      return { sent, answer, onWireAtListing, forget };
    }
    const statuses = () => rows().map((r) => r[1]);

    it("sends up to N in queue order, each row uploading once the host started it, announced as answered", async () => {
      deps.filesAtOnce = 3;
      const { sent, answer } = held();
      const idle: string[][] = [];
      deps.store.subscribe((state) => {
        if (state.counts.uploading === 0 && state.counts.pending > 0) idle.push(queueItems(state).map((i) => i.status));
      });
      const done: string[] = [];
      const run = worker.runUploads(files("a.pdf", "b.pdf", "c.pdf", "d.pdf", "e.pdf"), patient, (r) =>
        done.push(r.name),
      );
      await vi.waitFor(() => expect(sent).toEqual(["a.pdf", "b.pdf", "c.pdf"]));
      // Handed over but not started: still waiting, as the host has not said otherwise.
      expect(deps.held()).toHaveLength(2);
      expect(statuses()).toEqual(["uploading", "uploading", "uploading", "pending", "pending"]);
      await answer("c.pdf");
      await vi.waitFor(() => expect(sent).toHaveLength(4));
      expect(statuses()).toEqual(["uploading", "uploading", "completed", "uploading", "pending"]);
      for (const name of ["a.pdf", "e.pdf", "d.pdf", "b.pdf"]) await answer(name);
      await run;
      expect(sent).toEqual(["a.pdf", "b.pdf", "c.pdf", "d.pdf", "e.pdf"]);
      expect(done).toEqual(["c.pdf", "a.pdf", "e.pdf", "d.pdf", "b.pdf"]);
      expect(statuses().every((status) => status === "completed")).toBe(true);
      expect(deps.mostOnWire).toBe(3);
      expect(idle.slice(1)).toEqual([]); // only before the first file went out
      expect(deps.runsEnded).toHaveLength(1);
    });

    it("goes on with the others while one waits out its back-off, then sends it again", async () => {
      deps.filesAtOnce = 2;
      const { sent, answer } = held();
      const run = worker.runUploads(files("a.pdf", "b.pdf", "c.pdf", "d.pdf"), patient, () => {});
      await answer("a.pdf", json(503, { error: "Busy" }, { "Retry-After": "1" }));
      await vi.waitFor(() => expect(row(0).retryAt).toBeDefined());
      // While a waits, two others are on the wire and the rest follow them.
      for (const name of ["b.pdf", "c.pdf", "d.pdf"]) await answer(name);
      await vi.waitFor(() =>
        expect(
          rows()
            .slice(1)
            .map((r) => r[1]),
        ).toEqual(["completed", "completed", "completed"]),
      );
      expect(row(0)).toMatchObject({ status: "pending", tries: 1 });
      await answer("a.pdf");
      await run;
      expect(sent).toEqual(["a.pdf", "b.pdf", "c.pdf", "d.pdf", "a.pdf"]);
      expect(statuses().every((status) => status === "completed")).toBe(true);
    });

    it("looks up the interrupted rows in one listing, once nothing is on the wire", async () => {
      deps.filesAtOnce = 3;
      deps.session.set("t1", "ada@clinic.test");
      const began = Date.parse("2025-03-05T10:00:00Z");
      const interrupted = (name: string): QueueItem => ({
        id: name,
        file: new File(["xyz"], name, { type: "application/pdf" }),
        patientId: "p1",
        patientName: "Ada Lovelace",
        status: "interrupted",
        owner: "ada@clinic.test",
        addedAt: began,
        startedAt: began,
        wasInFlight: true,
      });
      deps.store.getState().addToQueue(["x.pdf", "y.pdf", "z.pdf"].map(interrupted));
      // x and z reached the service before the app stopped; y did not.
      const { sent, answer, onWireAtListing } = held(() =>
        ["x.pdf", "z.pdf"].map((name) => record(name, { size: 3, createdAt: "2025-03-05T10:00:02Z" })),
      );
      const run = worker.runUploads(files("a.pdf", "b.pdf"), patient, () => {});
      await vi.waitFor(() => expect(sent).toEqual(["a.pdf", "b.pdf"]));
      const resumed: string[] = [];
      const resume = worker.resumeUploads((r) => resumed.push(r.name));
      await new Promise((r) => setTimeout(r, 20));
      expect(deps.listings).toEqual([]);
      await answer("a.pdf");
      await new Promise((r) => setTimeout(r, 20));
      expect(deps.listings).toEqual([]);
      await answer("b.pdf");
      await answer("y.pdf", json(200, record("y.pdf", { size: 3 })));
      await Promise.all([run, resume]);
      expect(onWireAtListing).toEqual([0]);
      expect(sent).toEqual(["a.pdf", "b.pdf", "y.pdf"]);
      expect(resumed).toEqual(["x.pdf", "z.pdf", "y.pdf"]);
      expect(statuses().every((status) => status === "completed")).toBe(true);
    });

    it("pauses: what is on the wire is cut off and waits again untried, nothing goes, Resume sends all once", async () => {
      deps.filesAtOnce = 2;
      let stored: FileRecord[] = [];
      const { sent, answer, onWireAtListing, forget } = held(() => stored);
      const done: string[] = [];
      const run = worker.runUploads(files("a.pdf", "b.pdf", "c.pdf", "d.pdf"), patient, (r) => done.push(r.name));
      await vi.waitFor(() => expect(sent).toEqual(["a.pdf", "b.pdf"]));
      // Their whole bodies went out before the cut: the service may have stored them.
      deps.cutBodySent = true;
      await worker.pauseUploads(true);
      forget();
      await vi.waitFor(() => expect(statuses()).toEqual(["pending", "pending", "pending", "pending"]));
      expect(queueItems(deps.store.getState()).map((i) => [i.tries ?? 0, i.wasInFlight === true])).toEqual([
        [0, true],
        [0, true],
        [0, false],
        [0, false],
      ]);
      expect(deps.store.getState().paused).toBe(true);
      expect(deps.held()).toEqual([]); // taken back: the host holds nothing to start
      // A drop while paused waits with the rest.
      const later = worker.runUploads(files("e.pdf"), patient, (r) => done.push(r.name));
      await new Promise((r) => setTimeout(r, 30));
      expect(sent).toEqual(["a.pdf", "b.pdf"]);
      expect(deps.sends).toBe(1);
      stored = [record("a.pdf", { createdAt: new Date().toISOString() })];
      await worker.pauseUploads(false);
      for (const name of ["b.pdf", "c.pdf", "d.pdf", "e.pdf"]) await answer(name);
      await Promise.all([run, later]);
      // a was found stored (looked for once nothing was on the wire), the others sent again from their start.
      expect(onWireAtListing).toEqual([0]);
      expect(sent).toEqual(["a.pdf", "b.pdf", "b.pdf", "c.pdf", "d.pdf", "e.pdf"]);
      expect(done.sort()).toEqual(["a.pdf", "b.pdf", "c.pdf", "d.pdf", "e.pdf"]);
      expect(statuses().every((status) => status === "completed")).toBe(true);
      expect(deps.store.getState().paused).toBe(false);
    });
  });

  describe("given a drop", () => {
    it.each([1, 20])(
      "keeps its rows before anything is sent, then hands the first over in the turn the rows appear (%i files)",
      async (count) => {
        deps.serve = async () => json(200, record("x.pdf"));
        let kept!: () => void;
        const add = deps.persistence.add;
        deps.persistence.add = (items) => new Promise<void>((resolve) => (kept = () => void add(items).then(resolve)));
        // What a view subscribed to the queue would draw first, a turn after the rows appear: sent by then?
        const sentWhenDrawn: number[] = [];
        deps.store.subscribe((state, before) => {
          if (state.order.length > before.order.length) {
            queueMicrotask(() => sentWhenDrawn.push(deps.held().length + deps.onWire().length));
          }
        });
        const names = Array.from({ length: count }, (_, i) => `${i}.pdf`);
        const run = worker.runUploads(files(...names), patient, () => {});
        await new Promise((r) => setTimeout(r, 20));
        expect(deps.sends).toBe(0);
        expect(rows()).toEqual([]);
        kept();
        await run;
        expect(sentWhenDrawn).toEqual([Math.min(count, 8)]);
        expect(rows().every((r) => r[1] === "completed")).toBe(true);
        expect(deps.uploads).toHaveLength(count);
      },
    );

    it.each([
      ["told to the host, the file cut off goes again first", true, ["a.pdf", "a.pdf", "b.pdf", "c.pdf"]],
      ["undone before the host heard of it, nothing is cut", false, ["a.pdf", "b.pdf", "c.pdf"]],
    ])("takes Resume pressed right after Pause: %s", async (_, heard, expected) => {
      let answerFirst!: () => void;
      deps.serve = async () => {
        // The first try is answered only when the test says so (a cut one never is).
        if (!answerFirst)
          return new Promise<Response>((resolve) => (answerFirst = () => resolve(json(200, record("x.pdf")))));
        return json(200, record("x.pdf"));
      };
      const run = worker.runUploads(files("a.pdf", "b.pdf", "c.pdf"), patient, () => {});
      await vi.waitFor(() => expect(answerFirst).toBeDefined());
      const pausing = worker.pauseUploads(true);
      if (heard) await vi.waitFor(() => expect(row(0).status).toBe("pending"));
      await worker.pauseUploads(false);
      await pausing;
      if (!heard) answerFirst();
      await run;
      expect(rows().every((r) => r[1] === "completed")).toBe(true);
      expect(await Promise.all(deps.uploads.map(sentFile))).toEqual(expected);
      expect(deps.store.getState().paused).toBe(false);
    });
  });

  it("sends a failed row again by hand, and a signed-out one only for its own user", async () => {
    deps.session.set("t1", "ada@clinic.test");
    const sent = serve([json(404, { error: "Patient not found" }), json(200, record("a.pdf"))]);
    await worker.runUploads(files("a.pdf"), patient, () => {});
    expect(rows()).toEqual([["a.pdf", "error", "Patient not found"]]);
    deps.store.getState().addToQueue([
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
    await worker.retryUploads(queueItems(deps.store.getState()).map((item) => item.id));
    expect(sent).toEqual(["a.pdf", "a.pdf"]);
    expect(rows()).toEqual([
      ["a.pdf", "completed", undefined],
      ["b.pdf", "error", SIGNED_OUT_TEXT],
    ]);
  });

  it("waits while the network is gone without spending tries, and goes on when it is back", async () => {
    deps.network.set(false);
    const sent = serve([json(200, record("a.pdf"))]);
    const run = worker.runUploads(files("a.pdf"), patient, () => {});
    await new Promise((r) => setTimeout(r, 50));
    expect(sent).toEqual([]);
    expect(row(0)).toMatchObject({ status: "pending" });
    deps.network.set(true);
    await run;
    expect(sent).toEqual(["a.pdf"]);
    expect(rows()).toEqual([["a.pdf", "completed", undefined]]);
  });

  describe("given kept rows", () => {
    it("keeps granted rows of a drop in one go and brings them back to their owner only, interrupted", async () => {
      deps.session.set("t1", "ada@clinic.test");
      let release!: () => void;
      serve([() => new Promise<Response>((r) => (release = () => r(json(200, record("a.pdf")))))]);
      deps.files.set("ga", new Uint8Array(10));
      deps.files.set("gb", new Uint8Array(10));
      void worker.runUploads(
        [grantedFile("ga", "a.pdf", 10), grantedFile("gb", "b.pdf", 10), ...files("c.pdf")],
        patient,
        () => {},
      );
      await vi.waitFor(() => expect(release).toBeDefined());
      expect([...deps.kept.values()].map((r) => r.file.name)).toEqual(["a.pdf", "b.pdf"]);

      // The app stops with a.pdf on the wire; a new page for another user sees nothing, its owner gets both.
      stop();
      const restarted = fakeUploadDeps();
      restarted.kept.set("x", { ...[...deps.kept.values()][0], keptStatus: "uploading" });
      restarted.kept.set("y", { ...[...deps.kept.values()][1], id: "y", keptStatus: "pending" });
      restarted.session.set("t9", "bob@clinic.test");
      stop = createUploadWorker(restarted).start();
      await new Promise((r) => setTimeout(r, 10));
      expect(queueItems(restarted.store.getState())).toEqual([]);
      restarted.session.set("t1", "ada@clinic.test");
      await vi.waitFor(() => expect(queueItems(restarted.store.getState())).toHaveLength(2));
      expect(queueItems(restarted.store.getState()).map((i) => [i.file.name, i.status, i.wasInFlight])).toEqual([
        ["a.pdf", "interrupted", true],
        ["b.pdf", "interrupted", false],
      ]);
      release();
    });

    it("goes on by itself after the window's page was started again under a run", async () => {
      const restarted = fakeUploadDeps();
      restarted.session.set("t1", "ada@clinic.test");
      restarted.kept.set("x", {
        id: "x",
        file: grantedFile("gx", "x.pdf", 4),
        patientId: "p1",
        patientName: "Ada Lovelace",
        status: "pending",
        owner: "ada@clinic.test",
        addedAt: Date.now(),
        keptStatus: "uploading",
      });
      restarted.files.set("gx", new Uint8Array(4));
      restarted.serve = async (request) =>
        request.method === "GET"
          ? json(200, { data: [], pagination: { totalPages: 1 } })
          : json(200, record("x.pdf", { size: 4 }));
      restarted.recovery = () => "the page's process ended";
      stop();
      stop = createUploadWorker(restarted).start();
      await vi.waitFor(() =>
        expect(queueItems(restarted.store.getState()).map((i) => i.status)).toEqual(["completed"]),
      );
      expect(restarted.uploads).toHaveLength(1);
      expect(restarted.listings).toHaveLength(1); // looked for first: it was on the wire
    });
  });
});
