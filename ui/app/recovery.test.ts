import { announceRecovery, pageRecovery } from "./recovery";

afterEach(() => {
  delete window.__tarnwickRecovery;
  vi.restoreAllMocks();
});

describe("given the value the host sets at document start", () => {
  it.each([
    ["crashed", "The window was reloaded because its page process crashed (reason: crashed)"],
    ["out-of-memory", "The window was reloaded because its page process ran out of memory (reason: out-of-memory)"],
    ["unresponsive", "The window was reloaded because it had stopped responding (reason: unresponsive)"],
    ["gone-fishing", 'The window was reloaded because of "gone-fishing" (reason: gone-fishing)'],
  ])("a reload for %s is named in one console line", (reason, line) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    window.__tarnwickRecovery = { reason };
    expect(pageRecovery()).toEqual({ reason });
    announceRecovery();
    expect(warn.mock.calls).toEqual([[line]]);
    expect(log).not.toHaveBeenCalled();
  });

  it.each([
    ["absent", undefined],
    ["null (an ordinary start)", null],
    ["without a reason", {} as { reason: string }],
  ])("an ordinary start, the value %s, writes nothing", (_case, value) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    window.__tarnwickRecovery = value;
    expect(pageRecovery()).toBeNull();
    announceRecovery();
    expect(warn).not.toHaveBeenCalled();
  });
});
