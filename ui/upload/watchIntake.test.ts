import { listFilesCached } from "../cache/listingCache";
import type { WatchedFile } from "../host/types";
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
  type SeriesDecision,
  type WatchIntakeDeps,
  adoptSeriesDecisions,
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

let deps: WatchIntakeDeps & {
  queued: Array<[string[], string, string, string[]]>;
  ignored: string[];
  decided: SeriesDecision[];
};
let stored: FileRecord[];

beforeEach(() => {
  answers.clear();
  adoptSeriesDecisions([]);
  stored = [];
  watchStore.setState({ folders: [], needsPatient: [], leftOut: [] });
  answerDicomFacts(host, answers);
  vi.mocked(listFilesCached).mockImplementation(async (query) => query.onFresh!(stored, { totalPages: 1 }));
  const queued: Array<[string[], string, string, string[]]> = [];
  const ignored: string[] = [];
  const decided: SeriesDecision[] = [];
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
    decide: async (decision) => void decided.push(decision),
    decisions: async () => [],
    queued,
    ignored,
    decided,
  };
  vi.spyOn(console, "info").mockImplementation(() => {});
});

// Lone files: their headers name no series.
const slice = (patientName: string, patientId = "") =>
  dicomFacts(patientName, patientId, { studyUid: "", seriesUid: "" });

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
    expect(watchStore.getState().needsPatient.map((e) => [e.files[0].file.name, e.found ?? null])).toEqual([
      ["IM0003.dcm", slice("DOE^JANE", "TW-99999")],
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

const seriesSlice = (series: string, patientName = "DOE^JANE", patientId = "XX-404", modality = "CT") =>
  dicomFacts(patientName, patientId, { studyUid: "1.2.3", seriesUid: series, modality });

describe("a DICOM series that waits for a patient", () => {
  it("waits as one row however many slices it has; other series and files without UIDs stay apart", async () => {
    const slices = Array.from({ length: 40 }, (_, i) => offer(`CT/IM${i}.dcm`, seriesSlice("1.2.3.1")));
    const other = offer("CT2/IM0.dcm", seriesSlice("1.2.3.2", "DOE^JANE", "XX-404", "MR"));
    const noUid = [offer("a.dcm", slice("DOE^JANE", "XX-404")), offer("b.dcm", slice("DOE^JANE", "XX-404"))];
    await takeWatchedFiles([...slices.slice(0, 25), other, ...noUid], deps);
    // The rest of the series comes in the next event.
    await takeWatchedFiles(slices.slice(25), deps);
    const rows = watchStore.getState().needsPatient;
    expect(rows.map((row) => [row.key, row.files.length, row.series?.modality ?? null])).toEqual([
      ["series:1.2.3/1.2.3.1", 40, "CT"],
      ["series:1.2.3/1.2.3.2", 1, "MR"],
      [`file:${noUid[0].key}`, 1, null],
      [`file:${noUid[1].key}`, 1, null],
    ]);
    expect(rows[0].found).toMatchObject({ patientName: "DOE^JANE", patientId: "XX-404" });
    expect(deps.queued).toEqual([]);
  });

  it("goes whole to the patient chosen once, with the slices that come later, and each slice once", async () => {
    const slices = Array.from({ length: 6 }, (_, i) => offer(`CT/IM${i}.dcm`, seriesSlice("1.2.3.1")));
    await takeWatchedFiles(slices.slice(0, 4), deps);
    const [row] = watchStore.getState().needsPatient;
    sendToPatient(row, anna, deps);
    expect(deps.decided).toEqual([{ studyUid: "1.2.3", seriesUid: "1.2.3.1", patient: anna }]);
    await takeWatchedFiles(slices.slice(4), deps);
    expect(watchStore.getState().needsPatient).toEqual([]);
    expect(deps.queued.map(([names, patient]) => [names, patient])).toEqual([
      [["IM0.dcm", "IM1.dcm", "IM2.dcm", "IM3.dcm"], "p1"],
      [["IM4.dcm", "IM5.dcm"], "p1"],
    ]);
    expect(deps.queued.flatMap(([, , , keys]) => keys).sort()).toEqual(slices.map((s) => s.key).sort());
  });

  it("is ignored whole by one Ignore, the later slices with it", async () => {
    const slices = Array.from({ length: 3 }, (_, i) => offer(`MR/IM${i}.dcm`, seriesSlice("1.2.3.9")));
    await takeWatchedFiles(slices.slice(0, 2), deps);
    ignoreWaiting(watchStore.getState().needsPatient[0], deps);
    await takeWatchedFiles(slices.slice(2), deps);
    expect(deps.decided).toEqual([{ studyUid: "1.2.3", seriesUid: "1.2.3.9", patient: null }]);
    expect(deps.ignored.sort()).toEqual(slices.map((s) => s.key).sort());
    expect(deps.queued).toEqual([]);
    expect(watchStore.getState().needsPatient).toEqual([]);
  });
});

describe("a series decided before (kept by the host)", () => {
  it("sends its slices to the patient chosen then, with no row, and ignores those of an ignored series", async () => {
    adoptSeriesDecisions([
      { studyUid: "1.2.3", seriesUid: "1.2.3.7", patient: bob },
      { studyUid: "1.2.3", seriesUid: "1.2.3.8", patient: null },
    ]);
    const sent = offer("CT/IM1.dcm", seriesSlice("1.2.3.7"));
    const ignored = offer("CT/IM2.dcm", seriesSlice("1.2.3.8"));
    await takeWatchedFiles([sent, ignored], deps);
    expect(deps.queued).toEqual([[["IM1.dcm"], "p2", "Scanner", [sent.key]]]);
    expect(deps.ignored).toEqual([ignored.key]);
    expect(watchStore.getState().needsPatient).toEqual([]);
  });
});
