// Named key-value stores that the host keeps in memory and mirrors to JSON files in the app's data folder.
// Every open of one name reaches the same entries for the whole run; the options of the first open apply.

import { invokeCommand } from "./invoke";

export interface StoreOptions {
  /** true (the default) writes 100 ms after the last change; a number sets that delay; false never writes. */
  autoSave?: boolean | number;
  /** Entries the store starts from before its file is read. */
  defaults?: Record<string, unknown>;
}

export interface StoreHandle {
  /** The value under `key`, or undefined when the key does not exist. */
  get<T = unknown>(key: string): Promise<T | undefined>;
  set(key: string, value: unknown): Promise<void>;
  /** Resolves true when the key existed. */
  delete(key: string): Promise<boolean>;
  keys(): Promise<string[]>;
  /** Writes the file now rather than after the save delay. */
  save(): Promise<void>;
}

/** Opens (or reaches the already open) store `name`, a file name inside the app's data folder. */
export async function openStore(name: string, options: StoreOptions = {}): Promise<StoreHandle> {
  const rid = await invokeCommand<number>("plugin:store|load", { path: name, options });
  return {
    async get<T>(key: string) {
      const [value, exists] = await invokeCommand<[T, boolean]>("plugin:store|get", { rid, key });
      return exists ? value : undefined;
    },
    async set(key, value) {
      await invokeCommand("plugin:store|set", { rid, key, value });
    },
    delete: (key) => invokeCommand<boolean>("plugin:store|delete", { rid, key }),
    keys: () => invokeCommand<string[]>("plugin:store|keys", { rid }),
    async save() {
      await invokeCommand("plugin:store|save", { rid });
    },
  };
}
