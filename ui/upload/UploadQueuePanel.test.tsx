import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { authStore } from "../session/authStore";
import { formatSpeed, UploadQueuePanel } from "./UploadQueuePanel";
import { uploadStore, type QueueItem } from "./uploadStore";

function item(id: string, status: QueueItem["status"], extra: Partial<QueueItem> = {}): QueueItem {
  const file = new File(["x".repeat(1536)], `${id}.pdf`, { type: "application/pdf" });
  return { id, file, patientId: "p1", patientName: "Ada Lovelace", status, ...extra };
}

const row = (name: string) => screen.getByText(name).closest("li")!;

beforeEach(() => uploadStore.setState({ queue: [] }));

describe("UploadQueuePanel", () => {
  it("is not shown while the queue is empty", () => {
    const { container } = render(<UploadQueuePanel />);
    expect(container).toBeEmptyDOMElement();
  });

  it("marks each row by its status, with remove buttons only on pending and failed rows", () => {
    uploadStore.setState({
      queue: [
        item("a", "pending"),
        item("b", "uploading", { progress: 42 }),
        item("c", "completed"),
        item("d", "error", { error: "HTTP 413" }),
      ],
    });
    render(<UploadQueuePanel />);
    expect(screen.getByRole("heading", { name: "Upload Queue" })).toBeInTheDocument();
    expect(within(row("a.pdf")).getByText("1.5 KB · Ada Lovelace")).toBeInTheDocument();
    expect(within(row("a.pdf")).getByText("Queued")).toHaveAttribute("data-slot", "badge");
    expect(within(row("b.pdf")).getByLabelText("Uploading")).toBeInTheDocument();
    expect(within(row("b.pdf")).getByRole("progressbar")).toHaveAttribute("aria-valuenow", "42");
    expect(within(row("b.pdf")).getByText("42%")).toBeInTheDocument();
    expect(within(row("c.pdf")).getByLabelText("Completed")).toBeInTheDocument();
    expect(within(row("d.pdf")).getByText("HTTP 413")).toBeInTheDocument();
    expect(screen.getAllByRole("button", { name: /^Remove / }).map((b) => b.getAttribute("aria-label"))).toEqual([
      "Remove a.pdf",
      "Remove d.pdf",
    ]);
  });

  it("removes a row and clears completed rows only, following the store", async () => {
    const user = userEvent.setup();
    uploadStore.setState({ queue: [item("a", "pending"), item("b", "uploading"), item("d", "error", { error: "x" })] });
    render(<UploadQueuePanel />);
    expect(screen.queryByRole("button", { name: "Clear completed" })).not.toBeInTheDocument();
    act(() => uploadStore.getState().updateItem("b", { status: "completed" }));
    await user.click(screen.getByRole("button", { name: "Remove a.pdf" }));
    await user.click(screen.getByRole("button", { name: "Clear completed" }));
    expect(uploadStore.getState().queue.map((i) => i.id)).toEqual(["d"]);
    expect(screen.queryByText("b.pdf")).not.toBeInTheDocument();
    expect(screen.getByText("d.pdf")).toBeInTheDocument();
  });

  describe("given a keyboard user whose button goes away with what it did", () => {
    it("keeps the focus in the panel: on the row that took the removed one's place, else a neighbour", async () => {
      const user = userEvent.setup();
      uploadStore.setState({
        queue: [item("a", "completed"), item("b", "pending"), item("c", "pending"), item("d", "uploading")],
      });
      render(<UploadQueuePanel />);
      screen.getByRole("button", { name: "Remove b.pdf" }).focus();
      await user.keyboard("{Enter}");
      expect(screen.getByRole("button", { name: "Remove c.pdf" })).toHaveFocus();
      await user.keyboard(" ");
      // No row is left with a button: the head line's takes the focus.
      expect(screen.getByRole("button", { name: "Clear completed" })).toHaveFocus();
      await user.keyboard("{Enter}");
      expect(screen.getByRole("heading", { name: "Upload Queue" })).toHaveFocus();
      expect(uploadStore.getState().queue.map((i) => i.id)).toEqual(["d"]);
    });
  });

  it("offers Resume and Discard for the signed-in user's interrupted rows only", async () => {
    const user = userEvent.setup();
    authStore.setState({ token: "t", user: { id: "u", name: "A", email: "ada@clinic.test", image: null } });
    uploadStore.setState({
      queue: [item("a", "interrupted", { owner: "bob@clinic.test" }), item("b", "completed")],
    });
    render(<UploadQueuePanel />);
    expect(within(row("a.pdf")).getByText("Interrupted")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Resume" })).not.toBeInTheDocument();
    act(() => uploadStore.getState().addToQueue([item("c", "interrupted", { owner: "ada@clinic.test" })]));
    expect(screen.getByRole("button", { name: "Resume" })).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Discard" }));
    expect(uploadStore.getState().queue.map((i) => i.id)).toEqual(["a", "b"]);
  });

  it("shows the speed and time left of the file in flight, and the run's totals", () => {
    uploadStore.setState({
      queue: [
        item("a", "completed"),
        item("b", "uploading", { progress: 20, speed: 2.4 * 1024 * 1024, remaining: 19 * 1024 * 1024 }),
        item("c", "pending"),
      ],
    });
    render(<UploadQueuePanel />);
    expect(within(row("b.pdf")).getByText("2.4 MB/s · 8 s left")).toBeInTheDocument();
    expect(screen.getByText("1 of 3 · 19.0 MB left")).toBeInTheDocument();
  });
});

describe.each([
  [2.4 * 1024 * 1024, 19 * 1024 * 1024, "2.4 MB/s · 8 s left"],
  [500 * 1024, 120 * 1024 * 1024, "500.0 KB/s · 5 min left"],
  [100, 0, "100 B/s · 0 s left"],
  [0, 1000, "0 B/s"],
])("formatSpeed(%d, %d)", (speed, remaining, text) => {
  it(`reads "${text}"`, () => expect(formatSpeed(speed, remaining)).toBe(text));
});
