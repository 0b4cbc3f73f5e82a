// In-memory stand-in for the host's store service, for unit tests: install with
// `vi.mock("../host/store", () => import("../cache/fakeStore"))`.

import type { StoreHandle } from "../host/store";

type Operation = "open" | "get" | "set" | "delete" | "keys";

const stores = new Map<string, Map<string, unknown>>();
const failing = new Set<string>();
/** Every open since the test file started; not cleared by `resetFakeStores`, as handles outlive a test. */
export const opens: string[] = [];

/** The entries of a store, created empty on first mention. */
export function entries(name: string): Map<string, unknown> {
  let store = stores.get(name);
  if (!store) stores.set(name, (store = new Map()));
  return store;
}

/** Makes one operation on one store fail with a host-style text until `resetFakeStores`. */
export function failOperation(name: string, operation: Operation): void {
  failing.add(`${name}|${operation}`);
}

export function resetFakeStores(): void {
  stores.clear();
  failing.clear();
}

async function attempt<T>(name: string, operation: Operation, work: () => T): Promise<T> {
  await Promise.resolve();
  if (failing.has(`${name}|${operation}`)) throw `${operation} failed for ${name}`;
  return work();
}

export async function openStore(name: string, _options?: unknown): Promise<StoreHandle> {
  await attempt(name, "open", () => opens.push(name));
  return {
    get: <T>(key: string) => attempt(name, "get", () => entries(name).get(key) as T | undefined),
    set: (key: string, value: unknown) => attempt(name, "set", () => void entries(name).set(key, value)),
    delete: (key: string) => attempt(name, "delete", () => entries(name).delete(key)),
    keys: () => attempt(name, "keys", () => [...entries(name).keys()]),
    save: () => attempt(name, "set", () => undefined),
  };
}
