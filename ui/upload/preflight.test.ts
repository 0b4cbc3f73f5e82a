import { listFilesCached, type CachedFileQuery } from "../cache/listingCache";
import { grantedFile, type DicomFactsAnswer } from "../host/grants";
import type { FileRecord, Patient } from "../service/types";
import { answerDicomFacts, dicomFacts } from "../test/dicomFacts";
import { fakeHost } from "../test/fakeHost";
import {
  displayDicomName,
  filesToSend,
  findDuplicates,
  findMismatches,
  formatUploadDate,
  patientFilesOnService,
  mismatchLines,
  patientMatches,
  type Findings,
  type Mismatch,
  type Questions,
} from "./preflight";
import type { QueueItem } from "./uploadStore";
import type { MockInstance } from "vitest";

vi.mock("../cache/listingCache", () => ({ listFilesCached: vi.fn() }));
// The host reads the DICOM headers; the test says what each granted file's header holds.
const host = fakeHost();

const patient = (firstName: string, lastName: string, externalId?: string | null): Patient => ({
  id: `p-${firstName}`,
  firstName,
  lastName,
  externalId,
  orderCount: 0,
});
const anna = patient("Anna Maria", "Smith", "TW-10148");
const annaAsListed = patient("Anna", "Maria Smith", "TW-10148");
const lucia = patient("Lucía", "García López", "TW-10703");
const pieter = patient("Pieter", "van der Berg", "TW-11258");
const zoe = patient("Zoë", "O'Neill");
const jurgen = patient("Jürgen", "Müller", null);
const tarou = patient("太郎", "山田", "");
const yamada = patient("Tarou", "Yamada");

describe("patientMatches", () => {
  it.each<[string, string, Patient, boolean]>([
    // DICOM's Family^Given order, or the name parts in any order
    ["SMITH^ANNA MARIA", "TW-10148", anna, true],
    ["SMITH^ANNA MARIA", "TW-10148", annaAsListed, true],
    ["SMITH^ANNA^MARIA", "TW-10148", anna, true],
    ["Anna Maria Smith", "", anna, true],
    ["MARIA^SMITH ANNA", "", anna, true],
    ["VAN DER BERG^PIETER", "TW-11258", pieter, true],
    ["Berg^Pieter van der", "", pieter, true],
    // case, accents, apostrophes and hyphens do not count
    ["smith^anna maria", "", anna, true],
    ["GARCIA LOPEZ^LUCIA", "TW-10703", lucia, true],
    ["GARCÍA-LÓPEZ^LUCÍA", "", lucia, true],
    ["ONEILL^ZOE", "", zoe, true],
    ["O'NEILL^ZOË", "", zoe, true],
    ["MUELLER^JUERGEN", "", jurgen, false],
    ["MULLER^JURGEN", "", jurgen, true],
    ["STRASSE^ANNA", "", patient("Anna", "Straße"), true],
    // titles and suffixes are not part of the name
    ["SMITH^ANNA MARIA^^DR^PHD", "", anna, true],
    // any representation of the name may match
    ["Yamada^Tarou=山田^太郎=やまだ^たろう", "", tarou, true],
    ["Yamada^Tarou=山田^太郎=やまだ^たろう", "", yamada, true],
    // a different name: a missing or extra word, another person, an apostrophe read as a blank
    ["SMITH^ANNA", "TW-10148", anna, false],
    ["SMITH^ANNA MARIA JANE", "", anna, false],
    ["LOVELACE^ADA", "", anna, false],
    ["O NEILL^ZOE", "", zoe, false],
    // the id counts only when both sides have one; blanks and case around it do not
    ["SMITH^ANNA MARIA", "TW-99999", anna, false],
    ["SMITH^ANNA MARIA", "", anna, true],
    ["SMITH^ANNA MARIA", " tw-10148 ", anna, true],
    ["MULLER^JURGEN", "X-1", jurgen, true],
    ["山田^太郎", "X-1", tarou, true],
    // no name: nothing to compare, the file passes
    ["", "TW-99999", anna, true],
    ["^^^", "", anna, true],
    // Korean names: the Hangul and the Hanja groups count alike
    ["Hong^Gildong=洪^吉洞=홍^길동", "", patient("길동", "홍"), true],
    ["Hong^Gildong=洪^吉洞=홍^길동", "", patient("吉洞", "洪"), true],
    ["Hong^Gildong=洪^吉洞=홍^길동", "", patient("길순", "홍"), false],
  ])("%s (id %j) for %o: %s", (name, id, chosen, expected) => {
    expect(patientMatches(dicomFacts(name, id), chosen)).toBe(expected);
  });

  it('compares each decoded group on its own, also one holding an "=" of its own', () => {
    // A group decoded from ISO 2022 bytes may hold any character; the host splits the groups before decoding.
    const facts = dicomFacts("", "", {
      patientName: "=山田^太郎",
      nameGroups: { alphabetic: "", ideographic: "山田^太郎", phonetic: "" },
    });
    expect(patientMatches(facts, tarou)).toBe(true);
    expect(patientMatches(facts, yamada)).toBe(false);
  });
});

it.each([
  ["SMITH^ANNA^MARIA", "SMITH, ANNA MARIA"],
  ["SMITH^ANNA^^DR", "SMITH, DR ANNA"],
  ["Yamada^Tarou=山田^太郎", "Yamada, Tarou"],
  ["Anna Smith", "Anna Smith"],
])("displayDicomName shows %s as %s", (name, shown) => {
  expect(displayDicomName(name)).toBe(shown);
});

it.each([
  ["2025-03-05T09:30:00", "5 Mar 2025"],
  ["2024-09-30T23:59:00", "30 Sep 2024"],
  ["2026-12-01T00:00:00", "1 Dec 2026"],
])("formatUploadDate shows %s as %s", (iso, shown) => {
  expect(formatUploadDate(new Date(iso))).toBe(shown);
});

describe("findDuplicates", () => {
  const file = (name: string, size: number) => new File([new Uint8Array(size)], name);
  const record = (name: string, size: number, createdAt: string, patientId = "p1"): FileRecord => ({
    id: `r-${name}-${createdAt}`,
    name,
    size,
    mimeType: "image/png",
    type: "image",
    createdAt,
    patientId,
  });
  const row = (f: File, status: QueueItem["status"], patientId: string, startedAt: number): QueueItem => ({
    id: `q-${f.name}-${patientId}-${status}`,
    file: f,
    patientId,
    patientName: "",
    status,
    startedAt,
  });

  it("matches by name and size against the service's files and this session's completed rows for the patient", () => {
    const dup = file("dup.png", 10);
    const again = file("again.pdf", 20);
    const renamed = file("renamed.png", 10);
    const resized = file("dup-size.png", 11);
    const fresh = file("fresh.stl", 30);
    const elsewhere = file("elsewhere.pdf", 40);
    const waiting = file("waiting.pdf", 50);
    const stored = [
      record("dup.png", 10, "2025-03-01T10:00:00Z"),
      record("dup.png", 10, "2025-03-05T10:00:00Z"),
      record("dup-size.png", 12, "2025-03-05T10:00:00Z"),
      record("other.png", 10, "2025-03-05T10:00:00Z"),
    ];
    const queue = [
      row(file("again.pdf", 20), "completed", "p1", Date.parse("2025-04-02T10:00:00Z")),
      row(file("elsewhere.pdf", 40), "completed", "p2", Date.parse("2025-04-02T10:00:00Z")),
      row(file("waiting.pdf", 50), "pending", "p1", Date.parse("2025-04-02T10:00:00Z")),
    ];
    const found = findDuplicates([dup, renamed, again, resized, fresh, elsewhere, waiting], stored, queue, "p1");
    expect(found.map((d) => [d.file, formatUploadDate(d.uploadedAt)])).toEqual([
      [dup, "5 Mar 2025"],
      [again, "2 Apr 2025"],
    ]);
  });

  it("finds nothing for a patient without files", () => {
    expect(findDuplicates([file("a.png", 1)], [], [], "p1")).toEqual([]);
  });
});

describe("patientFilesOnService", () => {
  let loads: CachedFileQuery[];
  let warn: MockInstance<typeof console.warn>;
  const record = { id: "r1", name: "a.png", size: 1, mimeType: "", type: "", createdAt: "" } as FileRecord;
  beforeEach(() => {
    vi.useFakeTimers();
    loads = [];
    vi.mocked(listFilesCached).mockImplementation((query) => {
      loads.push(query);
      return new Promise(() => {});
    });
    warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  });
  afterEach(() => {
    vi.useRealTimers();
    warn.mockRestore();
  });

  it("asks the cached listing for the patient and answers the fresh page", async () => {
    const answer = patientFilesOnService("p1");
    expect(loads.map((q) => [q.page, q.limit, q.patientId, q.type])).toEqual([[1, 100, "p1", undefined]]);
    loads[0].onCached!([], { totalPages: 1 });
    await vi.advanceTimersByTimeAsync(2900);
    loads[0].onFresh!([record], { totalPages: 1 });
    expect(await answer).toEqual([record]);
    expect(loads[0].signal!.cancelled).toBe(true);
    expect(warn).not.toHaveBeenCalled();
  });

  it("answers the cached page when the fresh one is later than 3 seconds", async () => {
    const answer = patientFilesOnService("p1");
    loads[0].onCached!([record], { totalPages: 1 });
    await vi.advanceTimersByTimeAsync(3000);
    expect(await answer).toEqual([record]);
    expect(loads[0].signal!.cancelled).toBe(true);
    expect(warn).not.toHaveBeenCalled();
  });

  it("gives up after 3 seconds without any page, and says so on the console", async () => {
    const answer = patientFilesOnService("p1");
    await vi.advanceTimersByTimeAsync(2999);
    await vi.advanceTimersByTimeAsync(1);
    expect(await answer).toBeUndefined();
    expect(warn).toHaveBeenCalledWith(
      "Duplicate check skipped:",
      "the patient's files could not be listed within 3 seconds",
    );
  });

  it("gives up at once when the listing fails with nothing cached", async () => {
    const answer = patientFilesOnService("p1");
    loads[0].onError!(new Error("HTTP 500"));
    expect(await answer).toBeUndefined();
    expect(warn).toHaveBeenCalledWith(
      "Duplicate check skipped:",
      "the patient's files could not be listed (Error: HTTP 500)",
    );
  });
});

describe("findMismatches", () => {
  const answers = new Map<string, DicomFactsAnswer>();
  const dcm = (name: string, answer: DicomFactsAnswer, type = "application/dicom") => {
    answers.set(`g-${name}`, answer);
    return grantedFile(`g-${name}`, name, 1000, type);
  };
  beforeEach(() => {
    answers.clear();
    answerDicomFacts(host, answers);
  });

  it("flags only readable DICOM files, in folders or not, that name another patient", async () => {
    const wrong = dcm("wrong.dcm", dicomFacts("SMITH^ANNA", "TW-10148"));
    const noExtension = dcm("IM000001", dicomFacts("GARCÍA^ANA"), "");
    const right = dcm("right.dcm", dicomFacts("GARCÍA LÓPEZ^LUCÍA", "TW-10703"));
    const nameless = dcm("nameless.dcm", dicomFacts("", "TW-1"));
    const gone = dcm("gone.dcm", { kind: "unreadable", error: "File not found" });
    const notDicom = dcm("README", { kind: "not-dicom" }, "");
    const photo = dcm("photo.jpg", dicomFacts("SMITH^ANNA"), "image/jpeg");
    const model = dcm("model.stl", dicomFacts("SMITH^ANNA"), "application/octet-stream");

    const found = await findMismatches([wrong, noExtension, right, nameless, gone, notDicom, photo, model], lucia);
    expect(found).toEqual([
      { file: wrong, found: answers.get("g-wrong.dcm") },
      { file: noExtension, found: answers.get("g-IM000001") },
    ]);
    // Files of the other accepted formats are not looked into; the others are read together, in one call.
    expect(host.calls).toEqual([
      [
        "plugin:file_grants|dicom_facts",
        { ids: ["g-wrong.dcm", "g-IM000001", "g-right.dcm", "g-nameless.dcm", "g-gone.dcm", "g-README"] },
      ],
    ]);
  });

  it("lets the files whose headers do not come within 3 seconds go unchecked", async () => {
    vi.useFakeTimers();
    try {
      host.commands["plugin:file_grants|dicom_facts"] = () => new Promise(() => {});
      const answer = findMismatches([dcm("slow.dcm", dicomFacts("SMITH^ANNA"))], lucia);
      await vi.advanceTimersByTimeAsync(3000);
      expect(await answer).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("filesToSend", () => {
  const [a, b, c] = ["a.dcm", "b.dcm", "c.png"].map((name) => new File(["x"], name));
  const found = dicomFacts("SMITH^ANNA");
  const asker = (duplicates: string, mismatches: string) => {
    const asked: string[] = [];
    const questions: Questions = {
      duplicates: async (list) => {
        asked.push(`duplicates ${list.map((d) => d.file.name).join(",")}`);
        return duplicates as "skip" | "all" | "cancel";
      },
      mismatches: async (list) => {
        asked.push(`mismatches ${list.map((m) => m.file.name).join(",")}`);
        return mismatches as "upload" | "cancel";
      },
    };
    return { asked, questions };
  };
  const both: Findings = {
    duplicates: [{ file: a, uploadedAt: new Date() }],
    mismatches: [
      { file: a, found },
      { file: b, found },
    ],
  };

  it.each<[string, Findings, string, string, File[], string[]]>([
    ["nothing found", { duplicates: [], mismatches: [] }, "skip", "cancel", [a, b, c], []],
    [
      "duplicates skipped",
      { duplicates: both.duplicates, mismatches: [] },
      "skip",
      "cancel",
      [b, c],
      ["duplicates a.dcm"],
    ],
    [
      "duplicates sent too",
      { duplicates: both.duplicates, mismatches: [] },
      "all",
      "cancel",
      [a, b, c],
      ["duplicates a.dcm"],
    ],
    ["duplicates cancelled", both, "cancel", "upload", [], ["duplicates a.dcm"]],
    [
      "mismatches held back",
      { duplicates: [], mismatches: both.mismatches },
      "skip",
      "cancel",
      [c],
      ["mismatches a.dcm,b.dcm"],
    ],
    [
      "mismatches sent anyway",
      { duplicates: [], mismatches: both.mismatches },
      "skip",
      "upload",
      [a, b, c],
      ["mismatches a.dcm,b.dcm"],
    ],
    [
      "a skipped duplicate is not asked about again",
      both,
      "skip",
      "cancel",
      [c],
      ["duplicates a.dcm", "mismatches b.dcm"],
    ],
    ["both sent", both, "all", "upload", [a, b, c], ["duplicates a.dcm", "mismatches a.dcm,b.dcm"]],
  ])("%s", async (_, findings, duplicates, mismatches, sent, questions) => {
    const { asked, questions: ask } = asker(duplicates, mismatches);
    expect(await filesToSend([a, b, c], findings, ask)).toEqual(sent);
    expect(asked).toEqual(questions);
  });
});

describe("the question about files naming another patient", () => {
  const slice = (name: string, series?: string): Mismatch => ({
    file: new File([], name),
    found: dicomFacts("DOE^JANE", "XX-404", { studyUid: series ? "1.2" : "", seriesUid: series ?? "" }),
  });

  it("asks once per series, and once per file that names no series", () => {
    const series = Array.from({ length: 600 }, (_, i) => slice(`IM${i}`, "1.2.1"));
    const lines = mismatchLines([...series, slice("other", "1.2.2"), slice("a.dcm"), slice("b.dcm")]);
    expect(lines.map(({ title, files }) => [title, files])).toEqual([
      ["CT series: IM0 and 599 more", 600],
      ["other", 1],
      ["a.dcm", 1],
      ["b.dcm", 1],
    ]);
  });
});
