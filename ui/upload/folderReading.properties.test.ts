import fc from "fast-check";
import { walkLeavesOut } from "./acceptance";
import { readDroppedFiles } from "./folderReading";

// Each property runs a hundred cases or more; a busy machine must not fail them on time alone.
vi.setConfig({ testTimeout: 60_000 });

// Folder reading over arbitrary drops: trees of any shape, listings handed out in batches of any size,
// folders whose listing breaks part-way and files that cannot be opened. The files come out depth first,
// in the order each folder lists them, sub-folders in place, without what every walk leaves out inside a
// folder (hidden and temporary names); what the user dropped themselves comes as it is.

type Node =
  | { kind: "file"; name: string; unreadable: boolean }
  | { kind: "folder"; name: string; children: Node[]; batch: number; breaksAfter: number | null };

const name = fc.oneof(
  fc.constantFrom(".DS_Store", "Thumbs.db", "scan.pdf", "a.jpg", ".git", "~lock.docx", "scan.dcm.part"),
  fc.string({ minLength: 1, maxLength: 8 }),
);
const { node } = fc.letrec<{ node: Node; file: Node; folder: Node }>((tie) => ({
  node: fc.oneof({ depthSize: "small", withCrossShrink: true }, tie("file"), tie("folder")),
  file: fc.record({ kind: fc.constant("file" as const), name, unreadable: fc.boolean() }),
  folder: fc.record({
    kind: fc.constant("folder" as const),
    name,
    children: fc.array(tie("node"), { maxLength: 5 }),
    batch: fc.integer({ min: 1, max: 4 }),
    breaksAfter: fc.option(fc.nat({ max: 3 }), { freq: 4, nil: null }),
  }),
}));

// What the entries API of a browser would hand out for `n`.
function entryOf(n: Node): FileSystemEntry {
  if (n.kind === "file") {
    return {
      isFile: true,
      isDirectory: false,
      name: n.name,
      file: (ok: (f: File) => void, fail: (e: Error) => void) =>
        setTimeout(() => (n.unreadable ? fail(new Error("gone")) : ok(new File([n.name], n.name)))),
    } as never;
  }
  return {
    isFile: false,
    isDirectory: true,
    name: n.name,
    createReader: () => {
      let batches = 0;
      return {
        readEntries: (ok: (entries: FileSystemEntry[]) => void, fail: (e: Error) => void) => {
          const at = batches * n.batch;
          const broken = n.breaksAfter !== null && batches >= n.breaksAfter;
          batches++;
          setTimeout(() =>
            broken ? fail(new Error("listing failed")) : ok(n.children.slice(at, at + n.batch).map(entryOf)),
          );
        },
      };
    },
  } as never;
}

// The files a drop of `n` yields, as a person would list them.
function listed(n: Node): string[] {
  if (n.kind === "file") return n.unreadable ? [] : [n.name];
  const reachable = n.breaksAfter === null ? n.children : n.children.slice(0, n.breaksAfter * n.batch);
  return reachable.filter((child) => !walkLeavesOut(child.name, child.kind === "folder")).flatMap(listed);
}

function itemOf(n: Node): DataTransferItem {
  // A file dropped on its own is always readable: the browser already holds it.
  const loose = n.kind === "file" ? new File([n.name], n.name) : null;
  return { kind: "file", type: "", getAsFile: () => loose, webkitGetAsEntry: () => entryOf(n) } as never;
}

describe("readDroppedFiles, for any drop", () => {
  it("lists files depth first in listing order, keeping what could be read, without what a walk leaves out", async () => {
    await fc.assert(
      fc.asyncProperty(fc.array(node, { maxLength: 4 }), async (dropped) => {
        const files = await readDroppedFiles({ items: dropped.map(itemOf), files: [] } as never);
        const expected = dropped.flatMap((n) => (n.kind === "file" ? [n.name] : listed(n)));
        expect(files.map((f) => f.name)).toEqual(expected);
      }),
      { numRuns: 200 },
    );
  });

  // The host's walk has left out what every walk leaves out already.
  it("takes a drop the host delivered as it is, in its order", async () => {
    await fc.assert(
      fc.asyncProperty(fc.array(name, { maxLength: 10 }), async (names) => {
        const flat = names.map((n, i) => {
          const file = new File(["x"], n);
          Object.defineProperty(file, "tarnwickGrant", { value: `g-${i}` });
          return file;
        });
        const refusing = () => {
          throw new Error("no entries for untrusted drops");
        };
        const items = flat.map((f) => ({ kind: "file", type: "", getAsFile: () => f, webkitGetAsEntry: refusing }));
        const files = await readDroppedFiles({ items, files: flat } as never);
        expect(files).toEqual(flat);
      }),
    );
  });
});
