import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { listFilesCached } from "../cache/listingCache";
import type { FileRecord, Patient } from "../service/types";
import { dicomFacts } from "../test/dicomFacts";
import { usePreflight } from "./PreflightDialog";
import { setQueue } from "../test/queue";

vi.mock("../cache/listingCache", () => ({ listFilesCached: vi.fn() }));
// The host reads DICOM headers: each file here answers what the test put in `headers` for it.
const headers = vi.hoisted(() => new Map<Blob, import("../host/grants").DicomFactsAnswer>());
vi.mock("../host/grants", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../host/grants")>()),
  dicomFacts: async (files: readonly File[]) => files.map((f) => headers.get(f) ?? { kind: "not-dicom" }),
}));

const lucia: Patient = {
  id: "p1",
  firstName: "Lucía",
  lastName: "García López",
  externalId: "TW-10703",
  orderCount: 0,
};
const stored = (name: string, size: number): FileRecord => ({
  id: `r-${name}`,
  name,
  size,
  mimeType: "image/png",
  type: "image",
  createdAt: "2025-03-05T10:00:00",
  patientId: "p1",
});
const png = (name: string, size = 4) => new File([new Uint8Array(size)], name, { type: "image/png" });
const dcm = (name: string, patientName: string, patientId = "") => {
  const file = new File([new Uint8Array(132)], name, { type: "application/dicom" });
  headers.set(file, dicomFacts(patientName, patientId));
  return file;
};

function Harness({ files, onSent }: { files: File[]; onSent: (files: File[]) => void }) {
  const preflight = usePreflight();
  return (
    <>
      <button onClick={() => void preflight.check(files, lucia).then(onSent)}>Check</button>
      <output>{preflight.busy ? "checking" : "idle"}</output>
      {preflight.dialogs}
    </>
  );
}

async function start(files: File[]) {
  const user = userEvent.setup();
  const onSent = vi.fn<(files: File[]) => void>();
  const view = render(<Harness files={files} onSent={onSent} />);
  await user.click(screen.getByRole("button", { name: "Check" }));
  return { user, onSent, view };
}

const sentNames = (onSent: ReturnType<typeof vi.fn>) => (onSent.mock.calls[0][0] as File[]).map((f) => f.name);

beforeEach(() => {
  setQueue([]);
  vi.mocked(listFilesCached).mockImplementation(async (query) =>
    query.onFresh!([stored("dup.png", 4), stored("other.png", 9)], { totalPages: 1 }),
  );
});

describe("usePreflight", () => {
  describe("given files the patient does not have and DICOM files naming her", () => {
    it("shows no dialog and answers every file", async () => {
      const files = [png("new.png"), dcm("hers.dcm", "GARCIA LOPEZ^LUCIA", "TW-10703"), png("dup.png", 5)];
      const { onSent } = await start(files);
      await waitFor(() => expect(onSent).toHaveBeenCalledTimes(1));
      expect(onSent).toHaveBeenCalledWith(files);
      expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
      expect(screen.getByRole("status")).toHaveTextContent("idle");
    });
  });

  describe("given a file the patient already has", () => {
    const files = () => [png("a.png"), png("dup.png"), png("b.png")];

    it("lists it with the earlier upload's date, with Skip duplicates as the default", async () => {
      const { user, onSent } = await start(files());
      const dialog = await screen.findByRole("dialog", { name: "Already uploaded" });
      expect(dialog).toHaveAccessibleDescription("Lucía García López already has this file.");
      expect(within(dialog).getByRole("listitem")).toHaveTextContent("dup.png, already uploaded 5 Mar 2025");
      // The page behind the dialog is hidden from assistive technology meanwhile.
      expect(screen.getByRole("status", { hidden: true })).toHaveTextContent("checking");
      await waitFor(() => expect(within(dialog).getByRole("button", { name: "Skip duplicates" })).toHaveFocus());
      await user.keyboard("{Enter}");
      await waitFor(() => expect(onSent).toHaveBeenCalledTimes(1));
      expect(sentNames(onSent)).toEqual(["a.png", "b.png"]);
      expect(screen.getByRole("status")).toHaveTextContent("idle");
    });

    it.each([
      ["Upload all", ["a.png", "dup.png", "b.png"]],
      ["Cancel", []],
      ["Close", []],
    ])("%s answers %j", async (button, sent) => {
      const { user, onSent } = await start(files());
      const dialog = await screen.findByRole("dialog", { name: "Already uploaded" });
      await user.click(within(dialog).getByRole("button", { name: button }));
      await waitFor(() => expect(onSent).toHaveBeenCalledTimes(1));
      expect(sentNames(onSent)).toEqual(sent);
    });

    it("counts a file completed for her in this session", async () => {
      const earlier = png("sent-today.png");
      setQueue([
        {
          id: "q1",
          file: earlier,
          patientId: "p1",
          patientName: "",
          status: "completed",
          startedAt: Date.parse("2025-06-07T08:00:00"),
        },
      ]);
      await start([png("sent-today.png")]);
      const dialog = await screen.findByRole("dialog", { name: "Already uploaded" });
      expect(within(dialog).getByRole("listitem")).toHaveTextContent("sent-today.png, already uploaded 7 Jun 2025");
    });
  });

  describe("given a DICOM file naming another patient", () => {
    const files = () => [png("a.png"), dcm("smith.dcm", "SMITH^ANNA", "TW-10148")];

    it("names the file, the patient in it and the chosen one, with Cancel as the default", async () => {
      const { user, onSent } = await start(files());
      const dialog = await screen.findByRole("dialog", { name: "DICOM file names another patient" });
      expect(dialog).toHaveAccessibleDescription(
        "Uploading for Lucía García López (ID TW-10703), but this file names someone else. Cancel leaves it out; any other files still go up.",
      );
      expect(within(dialog).getByRole("listitem")).toHaveTextContent("smith.dcmIn the file: SMITH, ANNA · ID TW-10148");
      await waitFor(() => expect(within(dialog).getByRole("button", { name: "Cancel" })).toHaveFocus());
      await user.keyboard("{Enter}");
      await waitFor(() => expect(onSent).toHaveBeenCalledTimes(1));
      expect(sentNames(onSent)).toEqual(["a.png"]);
    });

    it.each([
      ["Upload anyway", ["a.png", "smith.dcm"]],
      ["Close", ["a.png"]],
    ])("%s answers %j", async (button, sent) => {
      const { user, onSent } = await start(files());
      const dialog = await screen.findByRole("dialog", { name: "DICOM file names another patient" });
      await user.click(within(dialog).getByRole("button", { name: button }));
      await waitFor(() => expect(onSent).toHaveBeenCalledTimes(1));
      expect(sentNames(onSent)).toEqual(sent);
    });

    it("asks about the duplicates first, then about the DICOM files still going", async () => {
      const { user, onSent } = await start([
        png("dup.png"),
        dcm("smith.dcm", "SMITH^ANNA"),
        dcm("jones.dcm", "JONES^MIA"),
      ]);
      await user.click(await screen.findByRole("button", { name: "Skip duplicates" }));
      const dialog = await screen.findByRole("dialog", { name: "DICOM files name another patient" });
      expect(
        within(dialog)
          .getAllByRole("listitem")
          .map((item) => item.textContent),
      ).toEqual(["smith.dcmIn the file: SMITH, ANNA", "jones.dcmIn the file: JONES, MIA"]);
      await user.click(within(dialog).getByRole("button", { name: "Upload anyway" }));
      await waitFor(() => expect(onSent).toHaveBeenCalledTimes(1));
      expect(sentNames(onSent)).toEqual(["smith.dcm", "jones.dcm"]);
    });

    it("holds the file back when the screen goes away with the question open", async () => {
      const { onSent, view } = await start(files());
      await screen.findByRole("dialog", { name: "DICOM file names another patient" });
      act(() => view.unmount());
      await waitFor(() => expect(onSent).toHaveBeenCalledTimes(1));
      expect(sentNames(onSent)).toEqual(["a.png"]);
    });
  });
});
