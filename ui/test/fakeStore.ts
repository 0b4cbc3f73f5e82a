// The host's store service in memory, for unit tests: test/fakeHost.ts answers the "plugin:store|..."
// commands from here, so the app's own store client (host/store.ts) runs as it does against the host.

import type { CommandArgs } from "../host/invoke";

type Operation = "open" | "get" | "set" | "delete" | "keys";

const stores = new Map<string, Map<string, unknown>>();
const failing = new Set<string>();
// The store name behind each handle an open answered: one handle per name, as the host keeps one per file.
// Kept for the whole test file, as the app keeps the handles it opened.
const handles: string[] = [];
// The stores opened since the last reset: the defaults of the first open apply, under what the "file" holds.
const opened = new Set<string>();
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
  opened.clear();
}

function check(name: string, operation: Operation): void {
  if (failing.has(`${name}|${operation}`)) throw `${operation} failed for ${name}`;
}

// The host's binding of the arguments, with its texts (tests/contract/host_protocol.json holds them).
const invalid = (key: string, command: string, reason: string) =>
  `invalid args \`${key}\` for command \`${command}\`: ${reason}`;
const missing = (key: string, command: string) =>
  invalid(key, command, `command ${command} missing required key ${key}`);
// What the host's JSON reader calls a value that is not a text.
const kindOf = (value: unknown) =>
  value === null ? "null" : Array.isArray(value) ? "array" : typeof value === "object" ? "object" : typeof value;

function readText(args: CommandArgs, key: string, command: string): string {
  if (!(key in args)) throw missing(key, command);
  const value = args[key];
  if (typeof value !== "string")
    throw invalid(key, command, `[json.exception.type_error.302] type must be string, but is ${kindOf(value)}`);
  return value;
}

function openOptions(args: CommandArgs, command: string): Record<string, unknown> {
  const options = args.options;
  if (options === undefined || options === null) return {};
  if (typeof options !== "object" || Array.isArray(options))
    throw invalid("options", command, "options must be an object");
  const { autoSave, defaults } = options as Record<string, unknown>;
  const delay = typeof autoSave === "number" && autoSave >= 0 && Number.isFinite(autoSave);
  if (autoSave !== undefined && autoSave !== null && typeof autoSave !== "boolean" && !delay) {
    throw invalid("options", command, "autoSave must be true, false or a number of milliseconds");
  }
  if (defaults === undefined || defaults === null) return {};
  if (typeof defaults !== "object" || Array.isArray(defaults))
    throw invalid("options", command, "defaults must be an object");
  return defaults as Record<string, unknown>;
}

function storeOf(args: CommandArgs, command: string): string {
  if (!("rid" in args)) throw missing("rid", command);
  const rid = args.rid;
  if (typeof rid !== "number" || !Number.isInteger(rid) || rid < 0 || rid > 0xffffffff) {
    throw invalid("rid", command, `invalid value: ${JSON.stringify(rid)}, expected a resource id`);
  }
  const name = handles[rid];
  if (name === undefined) throw `Store resource id ${rid} is not open`;
  return name;
}

/** The host's answer to one "plugin:store|..." command; throws the host's failure text. */
export function storeCommand(command: string, args: CommandArgs): unknown {
  if (command === "plugin:store|load") {
    const name = readText(args, "path", command);
    const defaults = openOptions(args, command);
    check(name, "open");
    opens.push(name);
    if (!opened.has(name)) {
      opened.add(name);
      const store = entries(name);
      for (const [key, value] of Object.entries(defaults)) if (!store.has(key)) store.set(key, value);
    }
    const known = handles.indexOf(name);
    return known >= 0 ? known : handles.push(name) - 1;
  }
  if (
    !["plugin:store|get", "plugin:store|set", "plugin:store|delete", "plugin:store|keys", "plugin:store|save"].includes(
      command,
    )
  ) {
    throw `unknown command ${command}`;
  }
  const name = storeOf(args, command);
  const key = command === "plugin:store|keys" || command === "plugin:store|save" ? "" : readText(args, "key", command);
  switch (command) {
    case "plugin:store|get":
      check(name, "get");
      return [entries(name).get(key) ?? null, entries(name).has(key)];
    case "plugin:store|set":
      if (!("value" in args)) throw missing("value", command);
      check(name, "set");
      entries(name).set(key, args.value);
      return null;
    case "plugin:store|delete":
      check(name, "delete");
      return entries(name).delete(key);
    case "plugin:store|keys":
      check(name, "keys");
      return [...entries(name).keys()];
    default:
      // Writing the file is part of storing: a store that fails "set" fails its saves too.
      check(name, "set");
      return null;
  }
}
