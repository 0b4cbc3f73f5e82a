import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import {
  clearFileCache,
  listPatientsCached,
  type CachedFileQuery,
  type CachedPatientQuery,
} from "../cache/listingCache";
import { listFiles } from "../service/api";
import type { FileRecord, Listing, Patient } from "../service/types";
import { appWorkerDeps } from "../upload/runUploads";
import { startTestUploads, type TestUploads } from "../test/uploadRun";
import { uploadStore } from "../upload/uploadStore";
import { fakeUploadDeps } from "../test/fakeUploads";
import { PatientsTab } from "./PatientsTab";
import { dicomFacts } from "../test/dicomFacts";
import { fileRecord } from "../test/records";
import { placeholderPatient, splitName } from "./placeholderPatient";
import { queueOf, setQueue } from "../test/queue";

// The host reads DICOM headers: each file here answers what the test put in `headers` for it.
const headers = vi.hoisted(() => new Map<Blob, import("../host/grants").DicomFactsAnswer>());
vi.mock("../host/grants", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../host/grants")>()),
  dicomFacts: async (files: readonly File[]) => files.map((f) => headers.get(f) ?? { kind: "not-dicom" }),
}));
vi.mock("../cache/listingCache", () => ({
  listPatientsCached: vi.fn(),
  // The check before a run finds nothing stored for the patient.
  listFilesCached: vi.fn(async (query: CachedFileQuery) => query.onFresh!([], { totalPages: 1 })),
  clearFileCache: vi.fn(async () => {}),
}));
vi.mock("../service/api", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../service/api")>()),
  listFiles: vi.fn(),
  downloadFileObjectUrl: vi.fn(() => new Promise(() => {})),
}));

const patient = (id: string, firstName: string, lastName: string, more: Partial<Patient> = {}): Patient => ({
  id,
  firstName,
  lastName,
  orderCount: 3,
  ...more,
});
const ada = patient("a", "Ada", "Lovelace", { externalId: "EX-1", orderCount: 1 });
const bob = patient("b", "Bob", "Stone", { externalId: "" });
const file = (name: string, patientName = "Ada Lovelace") => fileRecord(name, { patientId: "a", patientName });

// Listing loads, file fetches and uploads all wait for the test to answer them.
let loads: CachedPatientQuery[] = [];
let fetches: Array<{ patientId?: string; limit?: number; answer: (data: FileRecord[]) => void; fail: () => void }> = [];
let uploads: Array<(record: FileRecord) => void> = [];
let uploadRun: TestUploads;

beforeEach(() => {
  loads = [];
  fetches = [];
  uploads = [];
  setQueue([]);
  vi.mocked(listPatientsCached).mockReset();
  vi.mocked(listPatientsCached).mockImplementation(async (query) => void loads.push(query));
  vi.mocked(listFiles).mockReset();
  vi.mocked(listFiles).mockImplementation(
    (query = {}) =>
      new Promise<Listing<FileRecord>>((resolve, reject) =>
        fetches.push({
          ...query,
          answer: (data) => resolve({ data, pagination: { totalPages: 1 } }),
          fail: () => reject(new Error("offline")),
        }),
      ),
  );
  const worker = fakeUploadDeps(uploadStore);
  worker.afterRun = appWorkerDeps().afterRun;
  worker.serve = () =>
    new Promise((resolve) => uploads.push((record) => resolve(new Response(JSON.stringify(record)))));
  uploadRun = startTestUploads(worker);
  vi.spyOn(console, "log").mockImplementation(() => {});
});

afterEach(() => {
  uploadRun.stop();
  vi.useRealTimers();
});

const noRequest = { autoSelectPatient: null, onAutoSelectHandled: () => {} };
const loadKeys = () => loads.map((q) => [q.page, q.search]);
const searchBox = () => screen.getByRole("textbox", { name: "Search patients" });
// These return nothing, so that act() runs them as the synchronous steps they are.
const type = (text: string) => {
  fireEvent.change(searchBox(), { target: { value: text } });
};
const heading = () => screen.getByRole("heading", { level: 2 }).textContent;
const fileNames = () => screen.queryAllByText(/\.pdf$/).map((node) => node.textContent);
const click = (name: string | RegExp) => {
  fireEvent.click(screen.getByRole("button", { name }));
};
const advance = (ms: number) => {
  vi.advanceTimersByTime(ms);
};

async function dropOnStrip(files: File[]) {
  const strip = screen.getByRole("button", { name: "Drop files or click to upload" });
  await act(async () => {
    fireEvent.drop(strip, {
      dataTransfer: { files, types: ["Files"], items: files.map((f) => ({ kind: "file", getAsFile: () => f })) },
    });
  });
}

describe("placeholderPatient", () => {
  it.each([
    ["Anna Maria Smith", "Anna", "Maria Smith"],
    ["Cher", "Cher", ""],
  ])("splits %s at its first blank", (name, firstName, lastName) => {
    expect(splitName(name)).toEqual({ firstName, lastName });
    expect(placeholderPatient("p7", name)).toMatchObject({
      id: "p7",
      firstName,
      lastName,
      fullName: name,
      externalId: null,
      orderCount: 0,
    });
  });
});

describe("PatientsTab list mode", () => {
  it("shows placeholders, then rows with their ID and order lines, or the empty text", () => {
    render(<PatientsTab {...noRequest} />, { wrapper: uploadRun.wrapper });
    expect(loadKeys()).toEqual([[1, ""]]);
    expect(loads[0].limit).toBe(20);
    expect(screen.getByTestId("patient-list-placeholder")).toBeInTheDocument();

    act(() => loads[0].onFresh!([ada, bob], { totalPages: 1 }));
    expect(screen.getByRole("button", { name: /Ada Lovelace/ })).toHaveTextContent("Ada LovelaceID: EX-1 · 1 orders");
    expect(screen.getByRole("button", { name: /Bob Stone/ })).toHaveTextContent(/^Bob Stone3 orders$/);
    expect(screen.queryByRole("navigation", { name: "Pagination" })).not.toBeInTheDocument();

    act(() => type("zz"));
    expect(screen.queryByTestId("patient-list-placeholder")).not.toBeInTheDocument();
    act(() => loads[1].onFresh!([], { totalPages: 0 }));
    expect(screen.getByText("No patients found")).toBeInTheDocument();
  });

  it("on page 1 follows every keystroke and stays on page 1; clearing loads without a term", () => {
    vi.useFakeTimers();
    render(<PatientsTab {...noRequest} />, { wrapper: uploadRun.wrapper });
    act(() => loads[0].onFresh!([ada], { totalPages: 4 }));
    for (const text of ["a", "an", "ann"]) act(() => type(text));
    act(() => advance(1000));
    act(() => type(""));
    act(() => advance(1000));
    expect(loadKeys()).toEqual([
      [1, ""],
      [1, "a"],
      [1, "an"],
      [1, "ann"],
      [1, ""],
    ]);
    expect(loads.slice(0, -1).every((q) => q.signal!.cancelled)).toBe(true);
  });

  it("on a later page loads that page at once and page 1 300 ms after typing stops", () => {
    vi.useFakeTimers();
    render(<PatientsTab {...noRequest} />, { wrapper: uploadRun.wrapper });
    act(() => loads[0].onFresh!([ada], { totalPages: 5 }));
    act(() => click("Next"));
    act(() => click("Next"));
    expect(screen.getByText("Page 3 of 5")).toBeInTheDocument();

    act(() => type("b"));
    expect(loadKeys().slice(3)).toEqual([[3, "b"]]);
    act(() => advance(200));
    act(() => type("bo"));
    act(() => advance(299));
    expect(loadKeys().slice(3)).toEqual([
      [3, "b"],
      [3, "bo"],
    ]);
    act(() => advance(1));
    expect(loadKeys().slice(3)).toEqual([
      [3, "b"],
      [3, "bo"],
      [1, "bo"],
    ]);
    expect(screen.getByText("Page 1 of 5")).toBeInTheDocument();
  });

  it("a page-reset timer that fires after the tab was left changes nothing", () => {
    vi.useFakeTimers();
    const { unmount } = render(<PatientsTab {...noRequest} />, { wrapper: uploadRun.wrapper });
    act(() => loads[0].onFresh!([ada], { totalPages: 5 }));
    act(() => click("Next"));
    act(() => type("b"));
    unmount();
    expect(loads.at(-1)!.signal!.cancelled).toBe(true);
    act(() => advance(1000));
    expect(loads).toHaveLength(3);
  });
});

describe("PatientsTab detail mode", () => {
  it.each([
    ["A's fetch answers first", [0, 1]],
    ["B's fetch answers first", [1, 0]],
  ])("opening A, going back and opening B shows only B's files when %s", async (_, order) => {
    render(<PatientsTab {...noRequest} />, { wrapper: uploadRun.wrapper });
    act(() => type("o"));
    act(() => loads[1].onFresh!([ada, bob], { totalPages: 1 }));

    act(() => click(/Ada Lovelace/));
    expect(fetches[0]).toMatchObject({ patientId: "a", limit: 50 });
    expect(heading()).toBe("Ada Lovelace");
    expect(screen.getByText("ID: EX-1")).toBeInTheDocument();
    expect(screen.getByTestId("patient-files-placeholder")).toBeInTheDocument();
    // The row that opened the patient is gone: the keyboard goes on from Back, and back to that row.
    expect(screen.getByRole("button", { name: "Back" })).toHaveFocus();
    expect(screen.getByRole("region", { name: "Ada Lovelace" })).toBeInTheDocument();
    act(() => click("Back"));
    expect(searchBox()).toHaveValue("o");
    expect(screen.getByRole("button", { name: /Ada Lovelace/ })).toHaveFocus();
    act(() => click(/Bob Stone/));
    expect(heading()).toBe("Bob Stone");
    expect(screen.queryByText(/^ID:/)).not.toBeInTheDocument();

    const answers = [() => fetches[0].answer([file("a.pdf")]), () => fetches[1].answer([file("b.pdf", "Bob Stone")])];
    for (const index of order) await act(async () => answers[index]());
    expect(fileNames()).toEqual(["b.pdf"]);
    expect(screen.queryByRole("button", { name: "Bob Stone" })).not.toBeInTheDocument(); // names are not links

    // The list comes back as it was, without a new load.
    act(() => click("Back"));
    expect(loads).toHaveLength(2);
    expect(searchBox()).toHaveValue("o");
    expect(screen.getByRole("button", { name: /Bob Stone/ })).toBeInTheDocument();
  });

  it("logs a failed file fetch and shows the empty list", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    render(<PatientsTab {...noRequest} />, { wrapper: uploadRun.wrapper });
    act(() => loads[0].onFresh!([ada], { totalPages: 1 }));
    act(() => click(/Ada Lovelace/));
    await act(async () => fetches[0].fail());
    expect(error).toHaveBeenCalledWith("Failed to fetch patient files:", expect.any(Error));
    expect(screen.getByText("No uploads yet")).toBeInTheDocument();
    error.mockRestore();
  });

  it("uploads dropped files to the open patient and adds completions only while that patient is open", async () => {
    render(<PatientsTab {...noRequest} />, { wrapper: uploadRun.wrapper });
    act(() => loads[0].onFresh!([ada, bob], { totalPages: 1 }));
    act(() => click(/Ada Lovelace/));
    await act(async () => fetches[0].answer([file("old.pdf")]));

    const pdf = (name: string) => new File(["x"], name, { type: "application/pdf" });
    await dropOnStrip([pdf("new.pdf"), pdf("later.pdf"), new File(["x"], "notes.txt", { type: "text/plain" })]);
    await waitFor(() =>
      expect(queueOf().map((i) => [i.file.name, i.patientId, i.patientName])).toEqual([
        ["new.pdf", "a", "Ada Lovelace"],
        ["later.pdf", "a", "Ada Lovelace"],
      ]),
    );
    await waitFor(() =>
      expect(screen.getByRole("button", { name: "Drop files or click to upload" })).toHaveAttribute(
        "aria-disabled",
        "true",
      ),
    );
    await waitFor(() => expect(uploads).toHaveLength(1));
    await act(async () => uploads[0](file("new.pdf")));
    await waitFor(() =>
      expect(
        within(screen.getByText("old.pdf").closest("section")!)
          .getAllByText(/\.pdf$/)
          .map((n) => n.textContent),
      ).toEqual(["new.pdf", "old.pdf"]),
    );

    // Ada's second file finishes while Bob is open: Bob's list does not get it.
    act(() => click("Back"));
    act(() => click(/Bob Stone/));
    await act(async () => fetches[1].answer([file("bob.pdf", "Bob Stone")]));
    await waitFor(() => expect(uploads).toHaveLength(2));
    await act(async () => uploads[1](file("later.pdf")));
    await waitFor(() => expect(vi.mocked(clearFileCache)).toHaveBeenCalledTimes(1));
    expect(
      within(screen.getByText("bob.pdf").closest("section")!)
        .getAllByText(/\.pdf$/)
        .map((n) => n.textContent),
    ).toEqual(["bob.pdf"]);
    expect(vi.mocked(clearFileCache)).toHaveBeenCalledTimes(1);
  });

  it("holds back a DICOM file naming another patient when the user cancels, and sends the rest", async () => {
    const user = userEvent.setup();
    render(<PatientsTab {...noRequest} />, { wrapper: uploadRun.wrapper });
    act(() => loads[0].onFresh!([ada], { totalPages: 1 }));
    act(() => click(/Ada Lovelace/));
    await act(async () => fetches[0].answer([]));

    const scan = new File([new Uint8Array(132)], "scan.dcm");
    headers.set(scan, dicomFacts("SMITH^ANNA", "TW-10148"));
    await dropOnStrip([scan, new File(["x"], "photo.png", { type: "image/png" })]);
    const dialog = await screen.findByRole("dialog", { name: "DICOM file names another patient" });
    expect(dialog).toHaveTextContent("Uploading for Ada Lovelace (ID EX-1)");
    expect(dialog).toHaveTextContent("scan.dcmIn the file: SMITH, ANNA · ID TW-10148");
    await user.click(within(dialog).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(queueOf().map((i) => i.file.name)).toEqual(["photo.png"]));
  });
});

describe("PatientsTab auto-select", () => {
  it("opens the placeholder patient at once and Back shows the first page of all patients", async () => {
    const onAutoSelectHandled = vi.fn();
    render(
      <PatientsTab
        autoSelectPatient={{ id: "p7", name: "Anna Maria Smith" }}
        onAutoSelectHandled={onAutoSelectHandled}
      />,
      { wrapper: uploadRun.wrapper },
    );
    expect(onAutoSelectHandled).toHaveBeenCalledTimes(1);
    expect(heading()).toBe("Anna Maria Smith");
    expect(screen.queryByText(/^ID:/)).not.toBeInTheDocument();
    expect(fetches.map((f) => [f.patientId, f.limit])).toEqual([["p7", 50]]);
    expect(loadKeys()).toEqual([[1, ""]]);

    act(() => loads[0].onFresh!([ada], { totalPages: 2 }));
    act(() => click("Back"));
    expect(searchBox()).toHaveValue("");
    expect(screen.getByText("Page 1 of 2")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /Ada Lovelace/ })).toBeInTheDocument();
  });
});
