import { listFilesCached } from "../cache/listingCache";
import type { WatchedFile } from "../host/watchFolders";
import type { FileRecord, Patient } from "../service/types";
import type { DicomFactsAnswer } from "../host/grants";
import { answerDicomFacts, dicomFacts } from "../test/dicomFacts";
import { fakeHost } from "../test/fakeHost";
import { fileRecord } from "../test/records";
import {
  ignoreWaiting,
  sendToPatient,
  takeWatchedFiles,
  watchLeftOutNotice,
  watchStore,
  type WatchIntakeDeps,
} from "./watchIntake";

// The host answers what the files' DICOM headers hold; the service's patients and files are fakes.
const host = fakeHost();
vi.mock("../cache/listingCache", () => ({ listFilesCached: vi.fn() }));

const anna: Patient = { id: "p1", firstName: "Anna Maria", lastName: "Smith", externalId: "TW-10148", orderCount: 0 };
const bob: Patient = { id: "p2", firstName: "Bob", lastName: "Stone", externalId: null, orderCount: 0 };

// What the host reads from each grant's file: DICOM facts, or "not DICOM" for the other files.
const answers = new Map<string, DicomFactsAnswer>();
let nextKey = 0;

function offer(relativePath: string, content: Uint8Array | DicomFactsAnswer, type = ""): WatchedFile {
  const size = content instanceof Uint8Array ? content.length : 4096 + 132;
  const key = `1:${++nextKey}:${size}:7`;
  const grant = `g-${key}`;
  answers.set(grant, content instanceof Uint8Array ? { kind: "not-dicom" } : content);
  return {
    key,
    folder: "w1",
    folderName: "Scanner",
    relativePath,
    file: {
      name: relativePath.split("/").pop()!,
      type,
      size,
      lastModified: 0,
      relativePath: "",
      grant,
    },
  };
}

let deps: WatchIntakeDeps & { queued: Array<[string[], string, string, string[]]>; ignored: string[] };
let stored: FileRecord[];

beforeEach(() => {
  answers.clear();
  stored = [];
  watchStore.setState({ folders: [], needsPatient: [], leftOut: [] });
  answerDicomFacts(host, answers);
  vi.mocked(listFilesCached).mockImplementation(async (query) => query.onFresh!(stored, { totalPages: 1 }));
  const queued: Array<[string[], string, string, string[]]> = [];
  const ignored: string[] = [];
  deps = {
    search: async (term) =>
      [anna, bob].filter((p) =>
        [p.firstName, p.lastName, `${p.firstName} ${p.lastName}`, p.externalId ?? ""].some((v) =>
          v.toLowerCase().includes(term.toLowerCase()),
        ),
      ),
    queue: async (files, patient, _step, origin) => {
      queued.push([files.map((f) => f.name), patient.id, origin!.source, files.map((f) => origin!.keys.get(f)!)]);
    },
    ignore: async (keys) => void ignored.push(...keys),
    queued,
    ignored,
  };
  vi.spyOn(console, "info").mockImplementation(() => {});
});

const slice = (patientName: string, patientId = "") => dicomFacts(patientName, patientId);

describe("files from a watched folder", () => {
  it("queues matched files for their patient with no question, and holds the others back", async () => {
    const s1 = offer("IM0001.dcm", slice("SMITH^ANNA MARIA", "TW-10148"));
    const s2 = offer("series/IM0002.dcm", slice("SMITH^ANNA MARIA", "TW-10148"));
    const stranger = offer("IM0003.dcm", slice("DOE^JANE", "TW-99999"));
    const photo = offer("Bob Stone/smile.jpg", new Uint8Array(300), "image/jpeg");
    const notes = offer("notes.txt", new Uint8Array(10), "text/plain");
    const big = offer("huge.dcm", new Uint8Array(0));
    // Too big for any drop zone: its size is all that counts.
    big.file.size = 25 * 1024 * 1024 + 1;
    const loose = offer("loose.pdf", new Uint8Array(20), "application/pdf");

    await takeWatchedFiles([s1, s2, stranger, photo, notes, big, loose], deps);

    expect(deps.queued).toEqual([
      [["IM0001.dcm", "IM0002.dcm"], "p1", "Scanner", [s1.key, s2.key]],
      [["smile.jpg"], "p2", "Scanner", [photo.key]],
    ]);
    expect(deps.ignored.sort()).toEqual([notes.key, big.key].sort());
    // What was set aside for good is told, as after a drop.
    expect(watchLeftOutNotice(watchStore.getState().leftOut)).toBe(
      "From Scanner: 2 files left out: 1 file not a supported type (notes.txt); 1 file over 25 MB (huge.dcm)",
    );
    expect(watchStore.getState().needsPatient.map((e) => [e.file.name, e.found ?? null])).toEqual([
      ["IM0003.dcm", dicomFacts("DOE^JANE", "TW-99999")],
      ["loose.pdf", null],
    ]);
  });

  it("skips a file the patient already has, sets it aside for good and says so on the console", async () => {
    const again = offer("IM0001.dcm", slice("SMITH^ANNA MARIA", "TW-10148"));
    stored = [fileRecord("IM0001.dcm", { patientId: "p1", size: again.file.size })];
    await takeWatchedFiles([again], deps);
    expect(deps.queued).toEqual([]);
    expect(deps.ignored).toEqual([again.key]);
    expect(console.info).toHaveBeenCalledWith(
      "Watched file skipped: IM0001.dcm (Scanner) is already on Anna Maria Smith",
    );
  });

  it("sends a waiting file to the patient chosen for it, or sets it aside, and offers it to nobody twice", async () => {
    const first = offer("a.pdf", new Uint8Array(5), "application/pdf");
    const second = offer("b.pdf", new Uint8Array(5), "application/pdf");
    await takeWatchedFiles([first, second], deps);
    // Offered again (the host knows no choice yet): still one entry each.
    await takeWatchedFiles([first], deps);
    const [a, b] = watchStore.getState().needsPatient;
    expect(watchStore.getState().needsPatient).toHaveLength(2);
    sendToPatient(a, bob, deps);
    ignoreWaiting(b, deps);
    expect(deps.queued).toEqual([[["a.pdf"], "p2", "Scanner", [first.key]]]);
    expect(deps.ignored).toEqual([second.key]);
    expect(watchStore.getState().needsPatient).toEqual([]);
  });

  it("takes a media export like a drop of it: its images go, its index goes without a word, its viewer is told", async () => {
    const image = offer("EXPORT/DICOM/IMG00001", slice("SMITH^ANNA MARIA", "TW-10148"), "application/dicom");
    const index = offer("EXPORT/DICOMDIR", { kind: "not-dicom" }, "application/dicom");
    index.file.index = true;
    const viewer = offer("EXPORT/VIEWER/viewer.exe", new Uint8Array(40), "application/x-msdownload");
    await takeWatchedFiles([image, index, viewer], deps);
    expect(deps.queued).toEqual([[["IMG00001"], "p1", "Scanner", [image.key]]]);
    expect(deps.ignored.sort()).toEqual([index.key, viewer.key].sort());
    expect(watchLeftOutNotice(watchStore.getState().leftOut)).toBe(
      "From Scanner: 1 file left out: not a supported type (viewer.exe)",
    );
  });
});
