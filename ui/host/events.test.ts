import { emitHostEvent, hostState, onHostEvent } from "./events";

afterEach(() => {
  delete window.__tarnwickHostState;
});

describe("the host's events", () => {
  it("reach each listener of their name with their detail, until it unsubscribes", () => {
    const starts = vi.fn();
    const picks = vi.fn();
    const stopStarts = onHostEvent("drop-start", starts);
    const stopPicks = onHostEvent("pick", picks);
    emitHostEvent("drop-start", { x: 1, y: 2 });
    stopStarts();
    emitHostEvent("drop-start", { x: 3, y: 4 });
    stopPicks();
    emitHostEvent("pick", { files: [] });
    expect(starts.mock.calls).toEqual([[{ x: 1, y: 2 }]]);
    expect(picks).not.toHaveBeenCalled();
  });

  it("are window events named tarnwick-<name>, for scripts outside the interface", () => {
    const seen = vi.fn((event: Event) => (event as CustomEvent<unknown>).detail);
    window.addEventListener("tarnwick-drop-start", seen);
    emitHostEvent("drop-start", { x: 5, y: 6 });
    window.removeEventListener("tarnwick-drop-start", seen);
    expect(seen).toHaveReturnedWith({ x: 5, y: 6 });
  });
});

describe("the host's state", () => {
  it("has the network there when no host has said otherwise", () => {
    expect(hostState("network")).toEqual({ available: true });
  });

  it("is the latest detail of a state event, and keeps nothing of the others", () => {
    emitHostEvent("network", { available: false });
    expect(hostState("network")).toEqual({ available: false });
    emitHostEvent("drop-end", { x: 1, y: 1, files: [] });
    expect(Object.keys(window.__tarnwickHostState ?? {})).toEqual(["network"]);
    emitHostEvent("network", { available: true });
    expect(hostState("network")).toEqual({ available: true });
  });
});
