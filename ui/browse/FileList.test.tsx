import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { downloadFileObjectUrl } from "../service/api";
import type { FileRecord } from "../service/types";
import { FileList, formatDayLabel } from "./FileList";

vi.mock("../service/api", () => ({ downloadFileObjectUrl: vi.fn() }));
const download = vi.mocked(downloadFileObjectUrl);

// The caches live for the whole run, so every test uses its own file ids.
let serial = 0;
function record(changes: Partial<FileRecord> = {}): FileRecord {
  serial += 1;
  return {
    id: `f${serial}`,
    name: `file-${serial}.pdf`,
    size: 1536,
    mimeType: "application/pdf",
    type: "document",
    createdAt: "2025-03-05T12:00:00Z",
    patientId: "p1",
    patientName: "Ada Lovelace",
    ...changes,
  };
}
const photo = (changes: Partial<FileRecord> = {}) =>
  record({ name: `photo-${serial + 1}.jpg`, mimeType: "image/jpeg", type: "photo", ...changes });

// Each download answers when the test says so, with a URL naming what was asked for.
let pending: Array<{ id: string; small: boolean; resolve: () => void; reject: () => void }> = [];
beforeEach(() => {
  pending = [];
  download.mockReset();
  download.mockImplementation(
    (id, small = true) =>
      new Promise<string>((resolve, reject) =>
        pending.push({
          id,
          small,
          resolve: () => resolve(`blob:${id}${small ? ":small" : ":full"}`),
          reject: () => reject(new Error("HTTP 500")),
        }),
      ),
  );
});
const settle = async (index: number, ok = true) => {
  await act(async () => (ok ? pending[index].resolve() : pending[index].reject()));
};
const downloads = () => download.mock.calls.map(([id, small]) => `${id}:${small ? "small" : "full"}`);

describe("FileList", () => {
  it("shows the empty state for no files", () => {
    render(<FileList files={[]} />);
    expect(screen.getByText("No uploads yet")).toBeInTheDocument();
  });

  it("groups by calendar day in order of first appearance, keeping the given order inside a group", () => {
    const [a, b, c] = [
      record({ createdAt: "2025-03-06T12:00:00Z" }),
      record({ createdAt: "2025-03-05T12:00:00Z" }),
      record({ createdAt: "2025-03-06T13:00:00Z" }),
    ];
    const bad = record({ createdAt: "yesterday" });
    render(<FileList files={[a, b, c, bad]} />);
    const groups = screen.getAllByRole("region");
    expect(groups.map((g) => g.getAttribute("aria-label"))).toEqual([
      formatDayLabel(a.createdAt),
      formatDayLabel(b.createdAt),
      "Invalid Date",
    ]);
    expect(
      within(groups[0])
        .getAllByText(/^file-/)
        .map((n) => n.textContent),
    ).toEqual([a.name, c.name]);
  });

  it("draws only the entries in view of a long list, each day's heading among them, a file arriving on top first", () => {
    const older = Array.from({ length: 1500 }, () => record({ createdAt: "2025-03-04T12:00:00Z" }));
    const newest = record({ name: "newest.pdf" });
    const { rerender } = render(<FileList files={[newest, ...older]} />);
    const drawn = screen.getAllByRole("listitem");
    expect(drawn.length).toBeGreaterThan(5);
    expect(drawn.length).toBeLessThan(60);
    expect(screen.getByRole("heading", { name: formatDayLabel(newest.createdAt) })).toBeInTheDocument();
    expect(within(drawn[1]).getByText("newest.pdf")).toBeInTheDocument();
    expect(screen.getByRole("heading", { name: formatDayLabel(older[0].createdAt) })).toBeInTheDocument();
    // A file arriving on top moves the rows down; the new one is drawn first under its day.
    rerender(<FileList files={[record({ name: "arrived.pdf" }), newest, ...older]} />);
    expect(within(screen.getAllByRole("listitem")[1]).getByText("arrived.pdf")).toBeInTheDocument();
  });

  it("links the patient only with an id, a name and a handler; otherwise plain text", async () => {
    const onPatientClick = vi.fn();
    const files = [
      record({ patientName: "Ada Lovelace" }),
      record({ patientId: undefined, patientName: "No Id" }),
      record({ patientId: "p9", patientName: undefined }),
    ];
    const { rerender } = render(<FileList files={files} onPatientClick={onPatientClick} />);
    expect(screen.getAllByRole("button", { name: /./ }).map((b) => b.textContent)).toEqual(["Ada Lovelace"]);
    await userEvent.click(screen.getByRole("button", { name: "Ada Lovelace" }));
    expect(onPatientClick).toHaveBeenCalledWith("p1", "Ada Lovelace");
    expect(screen.getByText("No Id")).toBeInTheDocument();
    expect(screen.getByText("Unknown patient").parentElement!.textContent).toBe("Unknown patient · 1.5 KB");
    expect(screen.getAllByText("document")[0]).toHaveAttribute("data-slot", "badge");

    rerender(<FileList files={files} />);
    expect(screen.queryByRole("button")).not.toBeInTheDocument();
  });

  it("downloads nothing for files that are not images in the list", () => {
    render(<FileList files={[record(), photo({ mimeType: "image/jpg" }), photo({ mimeType: "image/svg+xml" })]} />);
    expect(screen.getAllByRole("img", { name: "Document" })).toHaveLength(3);
    expect(download).not.toHaveBeenCalled();
  });

  it("shows the small version in the row and downloads the whole image once, on the first preview", async () => {
    const user = userEvent.setup();
    const file = photo({ thumbnailUrl: "/thumbs/x" });
    render(<FileList files={[file]} />);
    expect(screen.getByTestId("thumbnail-loading")).toBeInTheDocument();
    await settle(0);

    await user.click(screen.getByRole("button", { name: `Preview ${file.name}` }));
    expect(within(screen.getByRole("dialog")).getByRole("img", { name: file.name })).toHaveAttribute(
      "src",
      `blob:${file.id}:small`,
    );
    await settle(1);
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();

    await user.click(screen.getByRole("button", { name: `Preview ${file.name}` }));
    expect(within(screen.getByRole("dialog")).getByRole("img", { name: file.name })).toHaveAttribute(
      "src",
      `blob:${file.id}:full`,
    );
    expect(downloads()).toEqual([`${file.id}:small`, `${file.id}:full`]);
  });

  it("previews an image without a small version with the row's own picture, downloaded once per run", async () => {
    const user = userEvent.setup();
    const file = photo();
    const first = render(<FileList files={[file]} />);
    await settle(0);
    await user.click(screen.getByRole("button", { name: `Preview ${file.name}` }));
    expect(within(screen.getByRole("dialog")).getByRole("img", { name: file.name })).toHaveAttribute(
      "src",
      `blob:${file.id}:full`,
    );
    first.unmount();

    // Another list (another tab) showing the same file uses the cached picture.
    render(<FileList files={[file]} />);
    expect(screen.getByRole("img", { name: file.name })).toHaveAttribute("src", `blob:${file.id}:full`);
    expect(downloads()).toEqual([`${file.id}:full`]);
  });

  it("shows the picture icon after a failed download, and tries again only when shown anew", async () => {
    const file = photo({ thumbnailUrl: "/t" });
    const first = render(<FileList files={[file]} />);
    await settle(0, false);
    expect(screen.getByRole("img", { name: "Picture unavailable" })).toBeInTheDocument();
    first.unmount();
    render(<FileList files={[file]} />);
    expect(downloads()).toEqual([`${file.id}:small`, `${file.id}:small`]);
  });

  it("discards a download whose row has gone", async () => {
    const file = photo();
    const { unmount } = render(<FileList files={[file]} />);
    unmount();
    await settle(0);
    render(<FileList files={[file]} />);
    expect(screen.getByTestId("thumbnail-loading")).toBeInTheDocument();
    expect(download).toHaveBeenCalledTimes(2);
  });

  it("keeps a row across newer records, but asks again when the thumbnail appears while loading", async () => {
    const file = photo();
    const { rerender } = render(<FileList files={[file]} />);
    rerender(<FileList files={[{ ...file, thumbnailUrl: "/t" }]} />);
    await settle(0);
    expect(screen.getByTestId("thumbnail-loading")).toBeInTheDocument();
    await settle(1);
    expect(screen.getByRole("img", { name: file.name })).toHaveAttribute("src", `blob:${file.id}:small`);
    rerender(<FileList files={[{ ...file, thumbnailUrl: "/t2", name: file.name }]} />);
    expect(downloads()).toEqual([`${file.id}:full`, `${file.id}:small`]);
  });
});
