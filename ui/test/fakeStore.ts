// The host's store service in memory, for unit tests: test/fakeHost.ts answers the "plugin:store|..."
// commands from here, so the app's own store client (host/store.ts) runs as it does against the host.

import type { CommandArgs } from "../host/invoke";

type Operation = "open" | "get" | "set" | "delete" | "keys";

const stores = new Map<string, Map<string, unknown>>();
const failing = new Set<string>();
// The store name behind each handle an open answered. Kept for the whole test file, as the app keeps the
// handles it opened.
const handles: string[] = [];
/** Every open since the test file started; not cleared by `resetFakeStores`, as handles outlive a test. */
export const opens: string[] = [];

/** The entries of a store, created empty on first mention. */
export function entries(name: string): Map<string, unknown> {
  let store = stores.get(name);
  if (!store) stores.set(name, (store = new Map<string, unknown>()));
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

function check(name: string, operation: Operation): void {
  if (failing.has(`${name}|${operation}`)) throw `${operation} failed for ${name}`;
}

/** The host's answer to one "plugin:store|..." command; throws the host's failure text. */
export function storeCommand(command: string, args: CommandArgs): unknown {
  if (command === "plugin:store|load") {
    const name = args.path as string;
    check(name, "open");
    opens.push(name);
    return handles.push(name) - 1;
  }
  const name = handles[args.rid as number];
  if (name === undefined) throw `no store with handle ${String(args.rid)}`;
  const key = args.key as string;
  switch (command) {
    case "plugin:store|get":
      check(name, "get");
      return [entries(name).get(key) ?? null, entries(name).has(key)];
    case "plugin:store|set":
      check(name, "set");
      entries(name).set(key, args.value);
      return null;
    case "plugin:store|delete":
      check(name, "delete");
      return entries(name).delete(key);
    case "plugin:store|keys":
      check(name, "keys");
      return [...entries(name).keys()];
    case "plugin:store|save":
      // Writing the file is part of storing: a store that fails "set" fails its saves too.
      check(name, "set");
      return null;
    default:
      throw `unknown command ${command}`;
  }
}
