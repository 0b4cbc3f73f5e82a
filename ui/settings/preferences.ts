// The preferences of this computer: how many files go on the wire at once, and the upload speed limit.
// They live in the store "preferences.json" ({ filesAtOnce, uploadLimitMbit }), which no sign-out clears,
// and the host's upload transport is told them at start and at every change ("plugin:http|upload_settings").
// The host starts with the same defaults, so a page that cannot tell it (an older host) still works as the
// defaults say.

import { openStore, type StoreHandle, type StoreOptions } from "../host/store";
import { uploadSettings, type UploadSettings } from "../host/uploads";

/** How many files are sent at once until the user chooses otherwise; the host's default_files_at_once. */
export const DEFAULT_FILES_AT_ONCE = 4;
export const MIN_FILES_AT_ONCE = 1;
export const MAX_FILES_AT_ONCE = 6;
/** The highest speed limit taken, in Mbit/s: beyond any clinic's link, so it never limits by accident. */
export const MAX_UPLOAD_LIMIT_MBIT = 10000;

export const PREFERENCES_STORE = "preferences.json";

export interface Preferences {
  /** Files on the wire at once, MIN_FILES_AT_ONCE to MAX_FILES_AT_ONCE. */
  filesAtOnce: number;
  /** The limit on the sum of all uploads, in Mbit/s; null for none. */
  uploadLimitMbit: number | null;
}

export const DEFAULT_PREFERENCES: Readonly<Preferences> = Object.freeze({
  filesAtOnce: DEFAULT_FILES_AT_ONCE,
  uploadLimitMbit: null,
});

const isFilesAtOnce = (value: unknown): value is number =>
  Number.isInteger(value) && (value as number) >= MIN_FILES_AT_ONCE && (value as number) <= MAX_FILES_AT_ONCE;

const isLimit = (value: unknown): value is number =>
  typeof value === "number" && Number.isFinite(value) && Math.round(value * 1e6) >= 1 && value <= MAX_UPLOAD_LIMIT_MBIT;

/**
 * The preferences a stored file holds, each value that is not one the app takes (a file written by hand or by
 * an older version) replaced by its default.
 */
export function preferencesFrom(stored: { filesAtOnce?: unknown; uploadLimitMbit?: unknown }): Preferences {
  return {
    filesAtOnce: isFilesAtOnce(stored.filesAtOnce) ? stored.filesAtOnce : DEFAULT_FILES_AT_ONCE,
    uploadLimitMbit: isLimit(stored.uploadLimitMbit) ? stored.uploadLimitMbit : null,
  };
}

/** What the host's upload transport takes: the limit in bits per second. */
export function uploadSettingsOf(preferences: Preferences): UploadSettings {
  return {
    filesAtOnce: preferences.filesAtOnce,
    limitBitsPerSecond: preferences.uploadLimitMbit === null ? null : Math.round(preferences.uploadLimitMbit * 1e6),
  };
}

export type SpeedLimitReading = { ok: true; mbit: number } | { ok: false; error: string };

/** Reads the speed limit as typed: a number of Mbit/s, with a decimal point or comma ("10", "2.5", "2,5"). */
export function readSpeedLimit(text: string): SpeedLimitReading {
  const typed = text.trim();
  if (typed === "") return { ok: false, error: "Enter the speed limit in Mbit/s, such as 10." };
  const normal = typed.replace(",", ".");
  const mbit = /^(\d+\.?\d*|\.\d+)$/.test(normal) ? Number(normal) : NaN;
  if (Number.isNaN(mbit))
    return { ok: false, error: "Enter the speed limit as a number of Mbit/s, such as 10 or 2.5." };
  if (!isLimit(mbit)) {
    return mbit > MAX_UPLOAD_LIMIT_MBIT
      ? { ok: false, error: `The speed limit can be at most ${MAX_UPLOAD_LIMIT_MBIT.toLocaleString("en")} Mbit/s.` }
      : { ok: false, error: "The speed limit must be more than 0 Mbit/s." };
  }
  return { ok: true, mbit };
}

/** The limit as the field shows it again: "10", "2.5". */
export function speedLimitText(mbit: number | null): string {
  return mbit === null ? "" : String(mbit);
}

export interface PreferencesDeps {
  openStore: (name: string, options: StoreOptions) => Promise<StoreHandle>;
  /** Tells the host's upload transport; may fail (a host without the command). */
  applyUploadSettings: (settings: UploadSettings) => Promise<unknown>;
}

export interface PreferencesKeeper {
  /** The preferences now: the defaults until `start` has read the store, then the latest saved. */
  current(): Preferences;
  /** Reads the store and tells the host; run once at start. Never rejects. */
  start(): Promise<void>;
  /** Tells the host at once, then keeps them; rejects with the store's failure when they could not be kept. */
  save(preferences: Preferences): Promise<void>;
}

export function createPreferences(deps: PreferencesDeps): PreferencesKeeper {
  let current: Preferences = { ...DEFAULT_PREFERENCES };
  // A save made while the start still reads the store wins over what the store held.
  let saved = false;
  // Writes run one after another in the order they were asked for: the file ends with the last choice.
  let writes: Promise<unknown> = Promise.resolve();

  const openPreferences = () => deps.openStore(PREFERENCES_STORE, { autoSave: true, defaults: {} });

  function tellHost(preferences: Preferences) {
    // Until the host can be told, its uploads keep the settings it had; nothing the user sees depends on it.
    deps
      .applyUploadSettings(uploadSettingsOf(preferences))
      .catch((failure: unknown) => console.warn("Upload settings were not applied:", failure));
  }

  async function start(): Promise<void> {
    let stored: Preferences = { ...DEFAULT_PREFERENCES };
    try {
      const store = await openPreferences();
      const [filesAtOnce, uploadLimitMbit] = await Promise.all([
        store.get("filesAtOnce"),
        store.get("uploadLimitMbit"),
      ]);
      stored = preferencesFrom({ filesAtOnce, uploadLimitMbit });
    } catch (failure) {
      console.warn("Preferences could not be read; the defaults apply:", failure);
    }
    if (saved) return;
    current = stored;
    tellHost(current);
  }

  function save(preferences: Preferences): Promise<void> {
    const next = preferencesFrom(preferences);
    saved = true;
    current = next;
    tellHost(next);
    const write = writes.then(async () => {
      const store = await openPreferences();
      await store.set("filesAtOnce", next.filesAtOnce);
      await store.set("uploadLimitMbit", next.uploadLimitMbit);
      await store.save();
    });
    writes = write.catch(() => {});
    return write;
  }

  return { current: () => ({ ...current }), start, save };
}

/** The app's one keeper, over the host's store and upload transport. */
export const appPreferences = createPreferences({
  openStore,
  applyUploadSettings: uploadSettings,
});
