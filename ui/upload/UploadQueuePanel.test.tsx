import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { authStore } from "../session/authStore";
import { fakeUploadDeps, type FakeUploadDeps } from "../test/fakeUploads";
import { startTestUploads, type TestUploads } from "../test/uploadRun";
import { formatSpeed, UploadQueuePanel } from "./UploadQueuePanel";
import { uploadStore, type QueueItem } from "./uploadStore";
import { queueOf, setQueue } from "../test/queue";
import { emitHostEvent } from "../host/events";

function item(id: string, status: QueueItem["status"], extra: Partial<QueueItem> = {}): QueueItem {
  const file = new File(["x".repeat(1536)], `${id}.pdf`, { type: "application/pdf" });
  return { id, file, patientId: "p1", patientName: "Ada Lovelace", status, ...extra };
}

const row = (name: string) => screen.getByText(name).closest("li")!;

// The panel's buttons reach the app's worker, made here of fakes.
let uploadRun: TestUploads;
let deps: FakeUploadDeps;
beforeEach(() => {
  setQueue([]);
  uploadStore.getState().setPaused(false);
  deps = fakeUploadDeps(uploadStore);
  uploadRun = startTestUploads(deps);
});
afterEach(() => uploadRun.stop());

describe("UploadQueuePanel", () => {
  it("says above the queue, for as long as it lasts, that the queue is not saved and why", () => {
    setQueue([item("a", "pending")]);
    render(<UploadQueuePanel />, { wrapper: uploadRun.wrapper });
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
    act(() => emitHostEvent("queue-saving", { saved: false, cause: "Not saved: the disk is full", filesAtRisk: 1 }));
    expect(screen.getByRole("alert")).toHaveTextContent(
      "Not saved: the disk is full Files not yet sent will be lost if the app is closed.",
    );
    act(() => emitHostEvent("queue-saving", { saved: true, filesAtRisk: 0 }));
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });

  it("is not shown while the queue is empty", () => {
    const { container } = render(<UploadQueuePanel />, { wrapper: uploadRun.wrapper });
    expect(container).toBeEmptyDOMElement();
  });

  it("marks each row by its status, with remove buttons only on pending and failed rows", () => {
    setQueue([
      item("a", "pending"),
      item("b", "uploading", { progress: 42 }),
      item("c", "completed"),
      item("d", "error", { error: "HTTP 413" }),
    ]);
    render(<UploadQueuePanel />, { wrapper: uploadRun.wrapper });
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
    setQueue([item("a", "pending"), item("b", "uploading"), item("d", "error", { error: "x" })]);
    render(<UploadQueuePanel />, { wrapper: uploadRun.wrapper });
    expect(screen.queryByRole("button", { name: "Clear completed" })).not.toBeInTheDocument();
    act(() => uploadStore.getState().updateItem("b", { status: "completed" }));
    await user.click(screen.getByRole("button", { name: "Remove a.pdf" }));
    await user.click(await screen.findByRole("button", { name: "Clear completed" }));
    expect(queueOf().map((i) => i.id)).toEqual(["d"]);
    await waitFor(() => expect(screen.queryByText("b.pdf")).not.toBeInTheDocument());
    expect(screen.getByText("d.pdf")).toBeInTheDocument();
  });

  describe("given a keyboard user whose button goes away with what it did", () => {
    it("keeps the focus in the panel: on the row that took the removed one's place, else a neighbour", async () => {
      const user = userEvent.setup();
      setQueue([item("a", "completed"), item("b", "pending"), item("c", "pending"), item("d", "uploading")]);
      render(<UploadQueuePanel />, { wrapper: uploadRun.wrapper });
      screen.getByRole("button", { name: "Remove b.pdf" }).focus();
      await user.keyboard("{Enter}");
      await waitFor(() => expect(screen.getByRole("button", { name: "Remove c.pdf" })).toHaveFocus());
      await user.keyboard(" ");
      // No row is left with a button: the head line's takes the focus.
      await waitFor(() => expect(screen.getByRole("button", { name: "Clear completed" })).toHaveFocus());
      await user.keyboard("{Enter}");
      // Then the head line's last button, which is there as long as the panel is.
      await waitFor(() => expect(screen.getByRole("button", { name: "Pause uploads" })).toHaveFocus());
      expect(queueOf().map((i) => i.id)).toEqual(["d"]);
    });
  });

  it("offers Resume and Discard for the signed-in user's interrupted rows only", async () => {
    const user = userEvent.setup();
    authStore.setState({ token: "t", user: { id: "u", name: "A", email: "ada@clinic.test", image: null } });
    setQueue([item("a", "interrupted", { owner: "bob@clinic.test" }), item("b", "completed")]);
    render(<UploadQueuePanel />, { wrapper: uploadRun.wrapper });
    expect(within(row("a.pdf")).getByText("Interrupted")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Resume" })).not.toBeInTheDocument();
    act(() => uploadStore.getState().addToQueue([item("c", "interrupted", { owner: "ada@clinic.test" })]));
    expect(await screen.findByRole("button", { name: "Resume" })).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Discard" }));
    expect(queueOf().map((i) => i.id)).toEqual(["a", "b"]);
  });

  it("shows the speed and time left of each file in flight, and the totals of the run in progress only", async () => {
    // A failure kept from an earlier session is not part of the run that starts now.
    setQueue([item("old", "error", { error: "HTTP 500" })]);
    act(() => uploadStore.getState().addToQueue([item("a", "pending"), item("b", "pending"), item("c", "pending")]));
    render(<UploadQueuePanel />, { wrapper: uploadRun.wrapper });
    expect(await screen.findByText("0 of 3 · 4.5 KB left")).toBeInTheDocument();
    act(() =>
      uploadStore.getState().updateItems([
        ["a", { status: "completed" }],
        ["b", { status: "uploading", progress: 20, speed: 2.4 * 1024 * 1024, remaining: 19 * 1024 * 1024 }],
      ]),
    );
    expect(await within(row("b.pdf")).findByText("2.4 MB/s · 8 s left")).toBeInTheDocument();
    expect(screen.getByText("1 of 3 · 19.0 MB left · 2.4 MB/s · 8 s left")).toBeInTheDocument();
    // With two on the wire, the totals go at the speed of both together.
    act(() =>
      uploadStore
        .getState()
        .updateItems([["c", { status: "uploading", progress: 0, speed: 1.6 * 1024 * 1024, remaining: 1536 }]]),
    );
    expect(await screen.findByText("1 of 3 · 19.0 MB left · 4.0 MB/s · 5 s left")).toBeInTheDocument();
    act(() =>
      uploadStore.getState().updateItems([
        ["b", { status: "error", error: "x" }],
        ["c", { status: "completed" }],
      ]),
    );
    await waitFor(() => expect(screen.queryByText(/ of 3 · /)).not.toBeInTheDocument());
  });

  it("pauses by keyboard: the file on the wire and those waiting show Paused, and Resume sends them again", async () => {
    const user = userEvent.setup();
    authStore.setState({ token: "t1" });
    let answer!: () => void;
    const sent: string[] = [];
    deps.serve = async (request) => {
      const name = ((await request.form()).get("file") as File).name;
      sent.push(name);
      if (sent.length === 1) await new Promise<void>((resolve) => (answer = resolve));
      return new Response(JSON.stringify({ id: name, name, size: 1, createdAt: "2025-03-05T10:00:00Z" }));
    };
    const files = ["a.pdf", "b.pdf"].map((name) => new File(["x"], name, { type: "application/pdf" }));
    render(<UploadQueuePanel />, { wrapper: uploadRun.wrapper });
    const run = uploadRun.worker.runUploads(
      files,
      { id: "p1", firstName: "Ada", lastName: "L", orderCount: 0 },
      () => {},
    );
    await waitFor(() => expect(within(row("a.pdf")).getByLabelText("Uploading")).toBeInTheDocument());
    screen.getByRole("button", { name: "Pause uploads" }).focus();
    await user.keyboard("{Enter}");
    await waitFor(() => expect(within(row("a.pdf")).getByText("Paused")).toBeInTheDocument());
    expect(within(row("b.pdf")).getByText("Paused")).toBeInTheDocument();
    // The button stays where it was, now the other way round, with the focus on it.
    expect(screen.getByRole("button", { name: "Resume uploads" })).toHaveFocus();
    expect(queueOf().map((i) => [i.status, i.tries ?? 0])).toEqual([
      ["pending", 0],
      ["pending", 0],
    ]);
    answer(); // the answer of the try cut off is not taken
    await user.keyboard(" ");
    await run;
    expect(queueOf().map((i) => i.status)).toEqual(["completed", "completed"]);
    expect(sent).toEqual(["a.pdf", "a.pdf", "b.pdf"]);
    await waitFor(() => expect(screen.getByRole("button", { name: "Pause uploads" })).toHaveFocus());
  });

  it("draws only the rows in view of a long queue, and at most once a frame however many rows changed", async () => {
    setQueue(Array.from({ length: 2000 }, (_, i) => item(`r${i}`, "pending")));
    const frames = vi.spyOn(window, "requestAnimationFrame");
    render(<UploadQueuePanel />, { wrapper: uploadRun.wrapper });
    const drawn = screen.getAllByRole("listitem").length;
    expect(drawn).toBeGreaterThan(5);
    expect(drawn).toBeLessThan(60);
    frames.mockClear();
    act(() => {
      for (let i = 0; i < 200; i++) uploadStore.getState().updateItem(`r${i}`, { status: "completed" });
    });
    expect(frames).toHaveBeenCalledTimes(1);
    expect(await screen.findByText("200 of 2000 · 2.6 MB left")).toBeInTheDocument();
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
