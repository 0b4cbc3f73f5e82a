import { act, render, screen } from "@testing-library/react";
import { QueueAnnouncer } from "./QueueAnnouncer";
import { uploadStore, type QueueItem } from "./uploadStore";
import { setQueue } from "../test/queue";

function item(name: string, status: QueueItem["status"] = "pending", extra: Partial<QueueItem> = {}): QueueItem {
  return { id: name, file: new File(["x"], name), patientId: "p1", patientName: "Ada Lovelace", status, ...extra };
}

const update = (id: string, changes: Partial<QueueItem>) =>
  act(() => {
    uploadStore.getState().updateItem(id, changes);
  });
const add = (...items: QueueItem[]) =>
  act(() => {
    uploadStore.getState().addToQueue(items);
  });
const heard = () => Array.from(screen.getByRole("log").children, (line) => line.textContent);

beforeEach(() => setQueue([]));

describe("QueueAnnouncer", () => {
  it("is a polite log that screen readers name", () => {
    render(<QueueAnnouncer />);
    const log = screen.getByRole("log", { name: "Upload progress" });
    expect(log).toHaveAttribute("aria-live", "polite");
    expect(heard()).toEqual([]);
  });

  describe("given a run of three files whose second is refused", () => {
    it("says each outcome as it happens and the run's end once", () => {
      render(<QueueAnnouncer />);
      add(item("a.png"), item("b.pdf"), item("c.pdf"));
      update("a.png", { status: "uploading", progress: 0 });
      update("a.png", { progress: 50 });
      update("a.png", { status: "completed" });
      update("b.pdf", { status: "uploading" });
      update("b.pdf", { status: "error", error: "Rejected: b.pdf" });
      expect(heard()).toEqual(["a.png uploaded", "b.pdf failed: Rejected: b.pdf"]);
      update("c.pdf", { status: "uploading" });
      update("c.pdf", { status: "completed" });
      act(() => uploadStore.getState().clearCompleted());
      expect(heard()).toEqual([
        "a.png uploaded",
        "b.pdf failed: Rejected: b.pdf",
        "c.pdf uploaded",
        "All uploads finished: 2 uploaded, 1 failed",
      ]);
    });
  });

  describe("after a try that failed and waits to be tried again", () => {
    it("says nothing until the row's final outcome", () => {
      render(<QueueAnnouncer />);
      add(item("a.png"));
      update("a.png", { status: "uploading" });
      update("a.png", { status: "pending", retryAt: Date.now() + 2000, tries: 1 });
      expect(heard()).toEqual([]);
      update("a.png", { status: "uploading", retryAt: undefined });
      update("a.png", { status: "error", error: "HTTP 503" });
      expect(heard()).toEqual(["a.png failed: HTTP 503", "All uploads finished: 0 uploaded, 1 failed"]);
    });
  });

  describe("given rows that arrive already failed, and a run whose last waiting row is removed", () => {
    it("counts only what ended in that run, and says nothing of a run in which nothing ended", () => {
      render(<QueueAnnouncer />);
      add(item("old.pdf", "error", { error: "File not found" }), item("gone.pdf"));
      act(() => uploadStore.getState().removeFromQueue("gone.pdf"));
      expect(heard()).toEqual([]);
      add(item("a.png"));
      update("a.png", { status: "uploading" });
      update("a.png", { status: "completed" });
      expect(heard()).toEqual(["a.png uploaded", "All uploads finished: 1 uploaded, 0 failed"]);
    });
  });

  describe("given a run of more than 20 files", () => {
    it("says once that it starts and once how it ended, not each file", () => {
      render(<QueueAnnouncer />);
      const series = Array.from({ length: 21 }, (_, i) => item(`IM${i}.dcm`));
      add(...series);
      for (const [i, row] of series.entries()) {
        update(row.id, { status: "uploading" });
        update(row.id, i === 3 ? { status: "error", error: "HTTP 413" } : { status: "completed" });
      }
      expect(heard()).toEqual(["Uploading 21 files", "All uploads finished: 20 uploaded, 1 failed"]);
    });
  });
});
