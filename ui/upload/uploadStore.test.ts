import { createUploadStore, queueItems, type QueueItem, type StatusChange } from "./uploadStore";

const item = (id: string, status: QueueItem["status"], size = 100): QueueItem => ({
  id,
  file: new File([], `${id}.pdf`),
  size,
  patientId: "p1",
  patientName: "Ada Lovelace",
  status,
});

describe("the upload queue", () => {
  it("keeps counts and the run's tally as rows change, a new run once the last one has nothing left", () => {
    const store = createUploadStore();
    const { addToQueue, updateItem, updateItems, removeFromQueue } = store.getState();
    // Rows brought back failed or interrupted are no run of their own.
    addToQueue([item("old", "error"), item("kept", "interrupted")]);
    expect(store.getState().run.active).toBe(0);

    addToQueue([item("a", "pending"), item("b", "pending"), item("c", "pending", 50)]);
    expect(store.getState().run).toEqual({ rows: 3, ended: 0, active: 3, bytesLeft: 250, speed: 0 });
    updateItem("a", { status: "uploading", remaining: 40 });
    expect(store.getState().run.bytesLeft).toBe(190);
    updateItems([
      ["a", { status: "completed" }],
      ["b", { status: "uploading" }],
    ]);
    expect(store.getState().run).toEqual({ rows: 3, ended: 1, active: 2, bytesLeft: 150, speed: 0 });
    // A try that failed and waits again is still part of the run; a row taken away leaves it.
    updateItem("b", { status: "pending", retryAt: 1 });
    removeFromQueue("c");
    expect(store.getState().run).toEqual({ rows: 2, ended: 1, active: 1, bytesLeft: 100, speed: 0 });
    updateItem("b", { status: "error", error: "x" });
    expect(store.getState().run).toEqual({ rows: 2, ended: 2, active: 0, bytesLeft: 0, speed: 0 });
    expect(store.getState().counts).toEqual({ pending: 0, uploading: 0, completed: 1, error: 2, interrupted: 1 });

    // A retry by hand (or Resume) starts a new run with just its rows.
    updateItems([
      ["old", { status: "pending" }],
      ["kept", { status: "pending" }],
    ]);
    expect(store.getState().run).toEqual({ rows: 2, ended: 0, active: 2, bytesLeft: 200, speed: 0 });
  });

  it("counts the speed and the bytes left of every row on the wire together", () => {
    const store = createUploadStore();
    const { addToQueue, updateItems } = store.getState();
    addToQueue([item("a", "pending"), item("b", "pending"), item("c", "pending")]);
    updateItems([
      ["a", { status: "uploading", speed: 1.5, remaining: 60 }],
      ["b", { status: "uploading", speed: 2.25, remaining: 10 }],
      ["c", { status: "uploading" }],
    ]);
    expect(store.getState().run).toMatchObject({ active: 3, bytesLeft: 170, speed: 3.75 });
    // A row that ends, or goes back to waiting, takes its speed away; the time left follows the others.
    updateItems([
      ["a", { status: "completed", speed: undefined }],
      ["b", { status: "pending", speed: undefined, remaining: undefined }],
      ["c", { speed: 0.5, remaining: 50 }],
    ]);
    expect(store.getState().run).toMatchObject({ ended: 1, active: 2, bytesLeft: 150, speed: 0.5 });
    updateItems([["c", { status: "completed", speed: undefined }]]);
    updateItems([["b", { status: "error", error: "x" }]]);
    expect(store.getState().run).toMatchObject({ active: 0, bytesLeft: 0, speed: 0 });
  });

  it("tells each status change, rows coming and going included, and nothing for other changes", () => {
    const store = createUploadStore();
    const heard: Array<[string, string | undefined, string, boolean]> = [];
    store.onStatusChange((changes: StatusChange[]) =>
      heard.push(
        ...changes.map((c): [string, string | undefined, string, boolean] => [
          c.item.id,
          c.from,
          c.item.status,
          !!c.removed,
        ]),
      ),
    );
    store.getState().addToQueue([item("a", "pending")]);
    store.getState().updateItem("a", { progress: 5 });
    store.getState().updateItem("a", { status: "completed" });
    store.getState().clearCompleted();
    expect(heard).toEqual([
      ["a", undefined, "pending", false],
      ["a", "pending", "completed", false],
      ["a", "completed", "completed", true],
    ]);
    expect(queueItems(store.getState())).toEqual([]);
  });

  it("changes one row without touching the others or the order", () => {
    const store = createUploadStore();
    store.getState().addToQueue([item("a", "pending"), item("b", "pending")]);
    const { order, rows } = store.getState();
    const b = rows.get("b");
    store.getState().updateItem("a", { status: "uploading" });
    expect(store.getState().order).toBe(order);
    expect(store.getState().rows.get("b")).toBe(b);
    expect(store.getState().rows.get("a")).toMatchObject({ status: "uploading" });
    store.getState().updateItem("missing", { status: "error" });
    expect(queueItems(store.getState()).map((i) => i.status)).toEqual(["uploading", "pending"]);
  });
});
