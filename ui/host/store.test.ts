import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setTransport, type CommandArgs, type Transport } from "./invoke";
import { openStore } from "./store";

/** A host that keeps stores the way the store service does: one per name, answers in its shapes. */
class FakeHost {
  calls: { name: string; args: CommandArgs }[] = [];
  ridByPath = new Map<string, number>();
  entries = new Map<number, Map<string, unknown>>();
  failNext: string | null = null;

  transport: Transport = async (name, args) => {
    this.calls.push({ name, args });
    if (this.failNext !== null) {
      const text = this.failNext;
      this.failNext = null;
      throw text;
    }
    const store = this.entries.get(args.rid as number);
    const key = args.key as string;
    switch (name) {
      case "plugin:store|load": {
        const path = args.path as string;
        if (!this.ridByPath.has(path)) {
          const rid = this.ridByPath.size + 1;
          this.ridByPath.set(path, rid);
          this.entries.set(rid, new Map());
        }
        return this.ridByPath.get(path);
      }
      case "plugin:store|get":
        return store!.has(key) ? [store!.get(key), true] : [null, false];
      case "plugin:store|set":
        store!.set(key, args.value);
        return null;
      case "plugin:store|delete":
        return store!.delete(key);
      case "plugin:store|keys":
        return [...store!.keys()];
      default:
        throw `Command ${name} not found`;
    }
  };
}

let host: FakeHost;
let previous: Transport;

beforeEach(() => {
  host = new FakeHost();
  previous = setTransport(host.transport);
});

afterEach(() => {
  setTransport(previous);
});

describe("openStore", () => {
  it("loads the store by name with the options given", async () => {
    await openStore("settings.json", { autoSave: true });
    await openStore("file-cache.json");
    expect(host.calls).toEqual([
      { name: "plugin:store|load", args: { path: "settings.json", options: { autoSave: true } } },
      { name: "plugin:store|load", args: { path: "file-cache.json", options: {} } },
    ]);
  });

  describe("given an open store", () => {
    it("answers undefined for a key never set, and a stored null as null", async () => {
      const store = await openStore("settings.json");
      expect(await store.get("email")).toBeUndefined();
      await store.set("email", null);
      expect(await store.get("email")).toBeNull();
    });

    it("sends set, delete and keys with the store's resource id", async () => {
      const store = await openStore("settings.json");
      await store.set("email", "a@b.co");
      expect(await store.get<string>("email")).toBe("a@b.co");
      expect(await store.keys()).toEqual(["email"]);
      expect(await store.delete("email")).toBe(true);
      expect(await store.delete("email")).toBe(false);
      expect(host.calls.slice(1, 3)).toEqual([
        { name: "plugin:store|set", args: { rid: 1, key: "email", value: "a@b.co" } },
        { name: "plugin:store|get", args: { rid: 1, key: "email" } },
      ]);
    });

    it("rejects with the host's failure text unchanged", async () => {
      const store = await openStore("settings.json");
      host.failNext = "Store resource id 1 is not open";
      await expect(store.get("email")).rejects.toBe("Store resource id 1 is not open");
    });
  });

  it("rejects when the host refuses the name", async () => {
    host.failNext = 'Store name "../x" is refused: it must be a relative file path inside the application data folder';
    await expect(openStore("../x")).rejects.toMatch(/is refused/);
  });
});
