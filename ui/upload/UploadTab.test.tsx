import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { listFilesCached, listPatientsCached, type CachedFileQuery } from "../cache/listingCache";
import type { FileRecord, Patient } from "../service/types";
import { fileRecord } from "../test/records";
import { UploadTab } from "./UploadTab";
import { fakeHost } from "../test/fakeHost";
import { startTestUploads, type TestUploads } from "../test/uploadRun";
import { queueOf, setQueue } from "../test/queue";

vi.mock("../cache/listingCache", () => ({
  listFilesCached: vi.fn(),
  listPatientsCached: vi.fn(),
  clearFileCache: vi.fn(async () => {}),
}));
vi.mock("../service/api", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../service/api")>()),
  downloadFileObjectUrl: vi.fn(() => new Promise(() => {})),
}));
const host = fakeHost();

const ada: Patient = { id: "p1", firstName: "Ada", lastName: "Lovelace", orderCount: 0 };
const pagination = { totalPages: 1 };
const record = (name: string, patientName?: string) =>
  fileRecord(name, { patientId: patientName ? "p1" : undefined, patientName });

let fileLoads: CachedFileQuery[] = [];
let releases: Array<() => void> = [];
// The files the service was sent, with their patient.
let sent: string[][] = [];
let uploadRun: TestUploads;
// What the service holds for the chosen patient, as the check before a run lists it.
let patientFiles: FileRecord[] = [];

beforeEach(() => {
  setQueue([]);
  fileLoads = [];
  releases = [];
  patientFiles = [];
  vi.mocked(listFilesCached).mockImplementation(async (query) => {
    if (query.patientId) query.onFresh!(patientFiles, pagination);
    else fileLoads.push(query);
  });
  vi.mocked(listPatientsCached).mockImplementation(async (query) => query.onFresh!([ada], pagination));
  // Each upload waits for the test, then answers the service's record for the file.
  sent = [];
  host.service = async (request) => {
    const form = await request.form();
    const name = (form.get("file") as File).name;
    sent.push([name, form.get("patientId") as string]);
    return new Promise((resolve) => releases.push(() => resolve(new Response(JSON.stringify(record(name))))));
  };
  vi.spyOn(console, "log").mockImplementation(() => {});
  uploadRun = startTestUploads();
});
afterEach(() => uploadRun.stop());

const pdf = (name: string) => new File(["x"], name, { type: "application/pdf" });

async function drop(files: File[]) {
  const zone = screen.getByRole("button", { name: /^Drag & drop files here/ });
  await act(async () => {
    fireEvent.drop(zone, {
      dataTransfer: { files, types: ["Files"], items: files.map((f) => ({ kind: "file", getAsFile: () => f })) },
    });
  });
}

const recentNames = () =>
  within(screen.getByRole("region", { name: "Recent Uploads" }))
    .getAllByText(/\.pdf$/)
    .map((n) => n.textContent);

describe("UploadTab", () => {
  it("shows the cached recent page, then the fresh one, and nothing while there are none", async () => {
    render(<UploadTab onPatientClick={() => {}} />, { wrapper: uploadRun.wrapper });
    expect(fileLoads.map((q) => [q.page, q.limit, q.patientId, q.type])).toEqual([[1, 20, undefined, undefined]]);
    expect(screen.queryByText("Recent Uploads")).not.toBeInTheDocument();
    act(() => fileLoads[0].onCached!([record("old.pdf")], pagination));
    expect(recentNames()).toEqual(["old.pdf"]);
    act(() => fileLoads[0].onFresh!([record("new.pdf"), record("old.pdf")], pagination));
    expect(recentNames()).toEqual(["new.pdf", "old.pdf"]);
  });

  it("logs a failed recent load and shows nothing", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    render(<UploadTab onPatientClick={() => {}} />, { wrapper: uploadRun.wrapper });
    act(() => fileLoads[0].onError!("offline"));
    expect(error).toHaveBeenCalledWith("Failed to fetch recent files:", "offline");
    expect(screen.queryByText("Recent Uploads")).not.toBeInTheDocument();
  });

  it("uploads the files of the last drop for the chosen patient and puts completions on top, 20 at most", async () => {
    const user = userEvent.setup();
    render(<UploadTab onPatientClick={() => {}} />, { wrapper: uploadRun.wrapper });
    const twenty = Array.from({ length: 20 }, (_, i) => record(`r${i}.pdf`));
    act(() => fileLoads[0].onFresh!(twenty, pagination));

    // A refused drop changes nothing; a dismissed picker's files are replaced by the next drop.
    await drop([new File(["x"], "notes.txt", { type: "text/plain" })]);
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    await drop([pdf("first.pdf")]);
    await user.keyboard("{Escape}");
    // Dropped with the keyboard on the zone, which the picker gives the focus back to.
    act(() => screen.getByRole("button", { name: /^Drag & drop files here/ }).focus());
    await drop([pdf("a.pdf"), pdf("b.pdf")]);
    await user.click(await screen.findByText("Ada Lovelace"));
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    await waitFor(() =>
      expect(queueOf().map((i) => [i.file.name, i.patientName])).toEqual([
        ["a.pdf", "Ada Lovelace"],
        ["b.pdf", "Ada Lovelace"],
      ]),
    );

    // While a file is uploading the drop zone takes nothing; the focus it got back goes on to the queue.
    const zone = screen.getByRole("button", { name: /^Drag & drop files here/ });
    await waitFor(() => expect(zone).toHaveAttribute("aria-disabled", "true"));
    await waitFor(() => expect(screen.getByRole("heading", { name: "Upload Queue" })).toHaveFocus());
    await drop([pdf("late.pdf")]);
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();

    await waitFor(() => expect(releases).toHaveLength(1));
    await act(async () => releases[0]());
    await waitFor(() => expect(releases).toHaveLength(2));
    await act(async () => releases[1]());
    await waitFor(() => expect(zone).not.toHaveAttribute("aria-disabled"));
    expect(sent).toEqual([
      ["a.pdf", "p1"],
      ["b.pdf", "p1"],
    ]);
    const names = recentNames();
    expect(names.slice(0, 3)).toEqual(["b.pdf", "a.pdf", "r0.pdf"]);
    expect(names).toHaveLength(20);
    // The run names the patient on the records it hands back.
    expect(within(screen.getByRole("region", { name: "Recent Uploads" })).getAllByText("Ada Lovelace")).toHaveLength(2);
    expect(zone).not.toHaveAttribute("aria-disabled");
  }, 30_000);

  it("asks before sending files the patient already has, and Skip duplicates queues only the new ones", async () => {
    const user = userEvent.setup();
    render(<UploadTab onPatientClick={() => {}} />, { wrapper: uploadRun.wrapper });
    patientFiles = [{ ...record("dup.pdf", "Ada Lovelace"), size: 1 }];
    await drop([pdf("dup.pdf"), pdf("new.pdf")]);
    await user.click(await screen.findByText("Ada Lovelace"));
    const dialog = await screen.findByRole("dialog", { name: "Already uploaded" });
    expect(within(dialog).getByRole("listitem")).toHaveTextContent("dup.pdf, already uploaded 5 Mar 2025");
    expect(queueOf()).toEqual([]);
    await user.click(within(dialog).getByRole("button", { name: "Skip duplicates" }));
    await waitFor(() => expect(queueOf().map((i) => i.file.name)).toEqual(["new.pdf"]));
  });
});
