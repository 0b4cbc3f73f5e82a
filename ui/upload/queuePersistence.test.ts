import { grantedFile } from "../host/grants";
import { setTransport, type Transport } from "../host/invoke";
import { authStore } from "../session/authStore";
import { QUEUE_KEY, QUEUE_STORE, startQueuePersistence, type KeptRow } from "./queuePersistence";
import { runUploads } from "./runUploads";
import { uploadStore, type QueueItem } from "./uploadStore";

/** The host's store and grant commands, in memory, with every call recorded. */
class FakeHost {
  files = new Map<string, Record<string, unknown>>();
  rids: string[] = [];
  retained: string[] = [];
  released: string[] = [];
  gone = new Map<string, string>();
  saves = 0;
  /** The rows on disk each time an upload went out. */
  keptAtSend: KeptRow[][] = [];
  bodyRead = false;

  transport: Transport = async (name, args) => {
    const entries = () => this.files.get(this.rids[args.rid as number])!;
    switch (name) {
      case "plugin:store|load":
        if (!this.files.has(args.path as string)) this.files.set(args.path as string, {});
        return this.rids.push(args.path as string) - 1;
      case "plugin:store|get":
        return [entries()[args.key as string] ?? null, (args.key as string) in entries()];
      case "plugin:store|set":
        entries()[args.key as string] = structuredClone(args.value);
        return null;
      case "plugin:store|save":
        this.saves++;
        return null;
      case "plugin:file_grants|retain":
        this.retained.push(...(args.ids as string[]));
        return null;
      case "plugin:file_grants|release":
        this.released.push(...(args.ids as string[]));
        return null;
      case "plugin:http|fetch":
        return 1;
      case "plugin:http|fetch_send":
        this.keptAtSend.push(structuredClone(this.kept()));
        return { status: 200, statusText: "OK", headers: [], url: "http://localhost/x", rid: 2 };
      case "plugin:http|fetch_read_body": {
        this.bodyRead = !this.bodyRead;
        if (!this.bodyRead) return Uint8Array.of(1);
        const record = {
          id: "f1",
          name: "a.pdf",
          size: 10,
          mimeType: "application/pdf",
          createdAt: "2025-03-05T10:00:00Z",
        };
        return Uint8Array.from([...new TextEncoder().encode(JSON.stringify(record)), 0]);
      }
      case "plugin:file_grants|check":
        return Object.fromEntries((args.ids as string[]).map((id) => [id, this.gone.get(id) ?? null]));
      default:
        throw `unexpected ${name}`;
    }
  };

  kept(): KeptRow[] {
    return (this.files.get(QUEUE_STORE)?.[QUEUE_KEY] as { rows: KeptRow[] } | undefined)?.rows ?? [];
  }
}

const row = (id: string, owner: string, status: KeptRow["status"], extra: Partial<KeptRow> = {}): KeptRow => ({
  id,
  patientId: "p1",
  patientName: "Anna Haddad",
  grant: `g-${id}`,
  name: `${id}.pdf`,
  size: 10,
  type: "application/pdf",
  status,
  owner,
  ...extra,
});

const signIn = (email: string) =>
  authStore.setState({ token: `t-${email}`, user: { id: `u-${email}`, name: email, email, image: null } });
const shown = () => uploadStore.getState().queue.map((item) => [item.id, item.status, item.error ?? ""]);

let host: FakeHost;
let previous: Transport;
let stop: () => void;

beforeEach(() => {
  host = new FakeHost();
  previous = setTransport(host.transport);
  uploadStore.setState({ queue: [] });
  authStore.setState({ token: null, user: null });
});
afterEach(() => {
  stop?.();
  setTransport(previous);
});

describe("the upload queue on disk", () => {
  it("keeps granted rows from the moment they are queued, and lets their grants go once sent or removed", async () => {
    signIn("anna@clinic.test");
    stop = startQueuePersistence();
    const item = (id: string, grant: string | null): QueueItem => ({
      id,
      file: grant ? grantedFile(grant, `${id}.pdf`, 10, "application/pdf") : new File(["x"], `${id}.pdf`),
      patientId: "p1",
      patientName: "Anna Haddad",
      status: "pending",
      owner: "anna@clinic.test",
    });
    await vi.waitFor(() => expect(host.files.has(QUEUE_STORE)).toBe(true));
    uploadStore.getState().addToQueue([item("a", "ga"), item("b", "gb"), item("bytes", null)]);
    await vi.waitFor(() =>
      expect(host.kept().map((r) => [r.id, r.grant, r.status])).toEqual([
        ["a", "ga", "pending"],
        ["b", "gb", "pending"],
      ]),
    );
    expect(host.retained).toEqual(["ga", "gb"]);

    uploadStore.getState().updateItem("a", { status: "uploading", startedAt: 5, progress: 40 });
    await vi.waitFor(() => expect(host.kept()[0]).toMatchObject({ status: "uploading", startedAt: 5 }));
    const saves = host.saves;
    uploadStore.getState().updateItem("a", { progress: 41 });
    await new Promise((r) => setTimeout(r, 20));
    expect(host.saves).toBe(saves); // progress alone is not written

    uploadStore.getState().updateItem("a", { status: "completed" });
    uploadStore.getState().removeFromQueue("b");
    await vi.waitFor(() => expect(host.kept()).toEqual([]));
    expect(host.released.sort()).toEqual(["ga", "gb"]);
  });

  it("sends a file only once its row is on disk as in flight", async () => {
    signIn("anna@clinic.test");
    stop = startQueuePersistence();
    await vi.waitFor(() => expect(host.files.has(QUEUE_STORE)).toBe(true));
    await new Promise((r) => setTimeout(r, 20)); // the store is open
    vi.spyOn(console, "log").mockImplementation(() => {});
    const patient = { id: "p1", firstName: "Anna", lastName: "Haddad", orderCount: 0 };
    const names = ["a.pdf", "b.pdf", "c.pdf"];
    await runUploads(
      names.map((name) => grantedFile(`g-${name}`, name, 10, "application/pdf")),
      patient,
      () => {},
    );
    // Each file, when it went out, was on disk as in flight (the later ones from when they were made ready).
    expect(host.keptAtSend.map((rows, i) => rows.find((r) => r.name === names[i])?.status)).toEqual([
      "uploading",
      "uploading",
      "uploading",
    ]);
    await vi.waitFor(() => expect(host.kept()).toEqual([]));
  });

  it("brings back only its owner's rows, interrupted, with gone files failed, and the others stay on disk", async () => {
    host.files.set(QUEUE_STORE, {
      [QUEUE_KEY]: {
        version: 1,
        rows: [
          row("sent-half", "anna@clinic.test", "uploading", { startedAt: 7 }),
          row("waiting", "anna@clinic.test", "pending"),
          row("gone", "anna@clinic.test", "pending"),
          row("theirs", "ben@clinic.test", "pending"),
        ],
      },
    });
    host.gone.set("g-gone", "File not found");
    stop = startQueuePersistence();
    await new Promise((r) => setTimeout(r, 20));
    expect(shown()).toEqual([]); // nobody signed in: nothing is shown

    signIn("Anna@Clinic.test");
    await vi.waitFor(() =>
      expect(shown()).toEqual([
        ["sent-half", "interrupted", ""],
        ["waiting", "interrupted", ""],
        ["gone", "error", "File not found"],
      ]),
    );
    expect(uploadStore.getState().queue[0]).toMatchObject({ wasInFlight: true, startedAt: 7 });
    expect(uploadStore.getState().queue[0].file.size).toBe(10);
    await vi.waitFor(() =>
      expect(
        host
          .kept()
          .map((r) => r.id)
          .sort(),
      ).toEqual(["gone", "sent-half", "theirs", "waiting"]),
    );

    // Her sign-out discards the rows waiting for her; Ben's stay for Ben.
    authStore.getState().logout();
    await vi.waitFor(() =>
      expect(
        host
          .kept()
          .map((r) => r.id)
          .sort(),
      ).toEqual(["gone", "theirs"]),
    );
    expect(shown()).toEqual([["gone", "error", "File not found"]]);
  });

  it.each([
    ["a newer version", { version: 2, rows: [] }],
    ["not a queue", "garbage"],
  ])("sets aside a queue of %s and starts empty", async (_, value) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    host.files.set(QUEUE_STORE, { [QUEUE_KEY]: value });
    signIn("anna@clinic.test");
    stop = startQueuePersistence();
    await vi.waitFor(() => expect(host.files.get(`${QUEUE_STORE}.unreadable`)?.[QUEUE_KEY]).toEqual(value));
    expect(warn).toHaveBeenCalled();
    await vi.waitFor(() => expect(host.kept()).toEqual([]));
    expect(shown()).toEqual([]);
  });
});
