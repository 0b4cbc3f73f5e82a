import type { MockInstance } from "vitest";
import { openStore } from "../host/store";
import { uploadSettings } from "../host/uploads";
import { fakeHost } from "../test/fakeHost";
import { entries, failOperation, resetFakeStores } from "../test/fakeStore";
import {
  createPreferences,
  DEFAULT_FILES_AT_ONCE,
  preferencesFrom,
  readSpeedLimit,
  uploadSettingsOf,
  type Preferences,
} from "./preferences";

const host = fakeHost();

describe("preferencesFrom", () => {
  it.each([
    ["kept values", { filesAtOnce: 2, uploadLimitMbit: 2.5 }, { filesAtOnce: 2, uploadLimitMbit: 2.5 }],
    ["an empty file", {}, { filesAtOnce: DEFAULT_FILES_AT_ONCE, uploadLimitMbit: null }],
    ["the ends of the range", { filesAtOnce: 6, uploadLimitMbit: 10000 }, { filesAtOnce: 6, uploadLimitMbit: 10000 }],
    ["too few and no limit", { filesAtOnce: 0, uploadLimitMbit: null }, { filesAtOnce: 4, uploadLimitMbit: null }],
    ["too many, a zero limit", { filesAtOnce: 7, uploadLimitMbit: 0 }, { filesAtOnce: 4, uploadLimitMbit: null }],
    [
      "a fraction, a negative limit",
      { filesAtOnce: 2.5, uploadLimitMbit: -1 },
      { filesAtOnce: 4, uploadLimitMbit: null },
    ],
    ["texts", { filesAtOnce: "3", uploadLimitMbit: "10" }, { filesAtOnce: 4, uploadLimitMbit: null }],
    ["a limit under one bit per second", { uploadLimitMbit: 1e-7 }, { filesAtOnce: 4, uploadLimitMbit: null }],
    ["a limit past any link", { uploadLimitMbit: 1e9 }, { filesAtOnce: 4, uploadLimitMbit: null }],
  ])("takes %s", (_, stored, expected) => {
    expect(preferencesFrom(stored)).toEqual(expected);
  });

  it("hands the host the limit in whole bits per second", () => {
    expect(uploadSettingsOf({ filesAtOnce: 3, uploadLimitMbit: 2.5 })).toEqual({
      filesAtOnce: 3,
      limitBitsPerSecond: 2500000,
    });
    expect(uploadSettingsOf({ filesAtOnce: 1, uploadLimitMbit: 0.0000014 })).toEqual({
      filesAtOnce: 1,
      limitBitsPerSecond: 1,
    });
    expect(uploadSettingsOf({ filesAtOnce: 4, uploadLimitMbit: null })).toEqual({
      filesAtOnce: 4,
      limitBitsPerSecond: null,
    });
  });
});

describe("readSpeedLimit", () => {
  it.each([
    ["10", 10],
    [" 2.5 ", 2.5],
    ["2,5", 2.5],
    [".5", 0.5],
    ["10000", 10000],
  ])("reads %j as %d Mbit/s", (text, mbit) => {
    expect(readSpeedLimit(text)).toEqual({ ok: true, mbit });
  });

  it.each([
    ["", "Enter the speed limit in Mbit/s, such as 10."],
    ["  ", "Enter the speed limit in Mbit/s, such as 10."],
    ["fast", "Enter the speed limit as a number of Mbit/s, such as 10 or 2.5."],
    ["-5", "Enter the speed limit as a number of Mbit/s, such as 10 or 2.5."],
    ["1e3", "Enter the speed limit as a number of Mbit/s, such as 10 or 2.5."],
    ["10 Mbit/s", "Enter the speed limit as a number of Mbit/s, such as 10 or 2.5."],
    ["0", "The speed limit must be more than 0 Mbit/s."],
    ["0.0000001", "The speed limit must be more than 0 Mbit/s."],
    ["10001", "The speed limit can be at most 10,000 Mbit/s."],
  ])("refuses %j", (text, error) => {
    expect(readSpeedLimit(text)).toEqual({ ok: false, error });
  });
});

describe("given the preferences kept in the host's store", () => {
  const told = () => host.calls.filter(([name]) => name === "plugin:http|upload_settings").map(([, args]) => args);
  const keeper = () =>
    createPreferences({
      openStore,
      applyUploadSettings: uploadSettings,
    });
  let warn: MockInstance<typeof console.warn>;

  beforeEach(() => {
    resetFakeStores();
    host.commands["plugin:http|upload_settings"] = () => null;
    warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  });
  afterEach(() => warn.mockRestore());

  it("reads them at start and tells the host", async () => {
    entries("preferences.json").set("filesAtOnce", 2).set("uploadLimitMbit", 10);
    const preferences = keeper();
    expect(preferences.current()).toEqual({ filesAtOnce: 4, uploadLimitMbit: null });
    await preferences.start();
    expect(preferences.current()).toEqual({ filesAtOnce: 2, uploadLimitMbit: 10 });
    expect(told()).toEqual([{ filesAtOnce: 2, limitBitsPerSecond: 10000000 }]);
  });

  it("tells the host the defaults when the store cannot be read", async () => {
    failOperation("preferences.json", "open");
    const preferences = keeper();
    await preferences.start();
    expect(preferences.current()).toEqual({ filesAtOnce: 4, uploadLimitMbit: null });
    expect(told()).toEqual([{ filesAtOnce: 4, limitBitsPerSecond: null }]);
    expect(warn).toHaveBeenCalled();
  });

  it("keeps going when the host has no such command: a warning, no failure", async () => {
    delete host.commands["plugin:http|upload_settings"];
    const preferences = keeper();
    await expect(preferences.start()).resolves.toBeUndefined();
    await expect(preferences.save({ filesAtOnce: 1, uploadLimitMbit: null })).resolves.toBeUndefined();
    await vi.waitFor(() => expect(warn).toHaveBeenCalledTimes(2));
    expect(entries("preferences.json").get("filesAtOnce")).toBe(1);
  });

  it("tells the host each change at once and writes it to the store", async () => {
    const preferences = keeper();
    await preferences.start();
    await preferences.save({ filesAtOnce: 6, uploadLimitMbit: 2.5 });
    await preferences.save({ filesAtOnce: 3, uploadLimitMbit: null });
    expect(told()).toEqual([
      { filesAtOnce: 4, limitBitsPerSecond: null },
      { filesAtOnce: 6, limitBitsPerSecond: 2500000 },
      { filesAtOnce: 3, limitBitsPerSecond: null },
    ]);
    expect(Object.fromEntries(entries("preferences.json"))).toEqual({ filesAtOnce: 3, uploadLimitMbit: null });
    expect(preferences.current()).toEqual({ filesAtOnce: 3, uploadLimitMbit: null });
  });

  it("lets a choice made while the start still reads win over what the store held", async () => {
    entries("preferences.json").set("filesAtOnce", 2);
    const preferences = keeper();
    const started = preferences.start();
    const chosen: Preferences = { filesAtOnce: 5, uploadLimitMbit: null };
    const saved = preferences.save(chosen);
    await Promise.all([started, saved]);
    expect(preferences.current()).toEqual(chosen);
    expect(told().at(-1)).toEqual({ filesAtOnce: 5, limitBitsPerSecond: null });
    expect(entries("preferences.json").get("filesAtOnce")).toBe(5);
  });

  it("fails the save with the store's words when it cannot write, the host told all the same", async () => {
    const preferences = keeper();
    await preferences.start();
    failOperation("preferences.json", "set");
    await expect(preferences.save({ filesAtOnce: 2, uploadLimitMbit: null })).rejects.toBe(
      "set failed for preferences.json",
    );
    expect(told().at(-1)).toEqual({ filesAtOnce: 2, limitBitsPerSecond: null });
    expect(preferences.current()).toEqual({ filesAtOnce: 2, uploadLimitMbit: null });
  });
});
