import { readDroppedFiles } from "./folderReading";

// A folder tree as a browser's entries API presents it: listings come in batches, ended by an empty one.
type Tree = { [name: string]: string | Tree };

function fileEntry(name: string): FileSystemFileEntry {
  return {
    isFile: true,
    isDirectory: false,
    name,
    file: (ok: (f: File) => void) => ok(new File([name], name)),
  } as never;
}

function folderEntry(name: string, tree: Tree, batchSize = 2): FileSystemDirectoryEntry {
  const children = Object.entries(tree).map(([child, value]) =>
    typeof value === "string" ? fileEntry(child) : folderEntry(child, value, batchSize),
  );
  return {
    isFile: false,
    isDirectory: true,
    name,
    createReader: () => {
      let at = 0;
      return {
        readEntries: (ok: (entries: FileSystemEntry[]) => void) => {
          const batch = children.slice(at, at + batchSize);
          at += batch.length;
          setTimeout(() => ok(batch));
        },
      };
    },
  } as never;
}

function item(file: File | null, entry: () => FileSystemEntry | null): DataTransferItem {
  return { kind: "file", type: file?.type ?? "", getAsFile: () => file, webkitGetAsEntry: entry } as never;
}

function transfer(items: DataTransferItem[], files: File[] = []): DataTransfer {
  return { items, files } as never;
}

describe("readDroppedFiles", () => {
  it("reads folders depth first in listing order, sub-folders in place, without what every walk leaves out", async () => {
    const folder = folderEntry("case", {
      "a.jpg": "",
      ".DS_Store": "",
      ".thumbnails": { "a.jpg": "" },
      sub: {
        "b.pdf": "",
        deeper: { "c.stl": "", "Thumbs.db": "", "~$report.docx": "", "scan.dcm.part": "" },
        "d.zip": "",
      },
      "e.dcm": "",
    });
    const loose = new File(["x"], "first.png");
    const files = await readDroppedFiles(
      transfer([
        item(loose, () => fileEntry("first.png")),
        item(null, () => folder),
        item(new File([""], "Thumbs.db"), () => null),
      ]),
    );
    // A file the user named themselves is theirs to judge: the acceptance rules tell them about it.
    expect(files.map((f) => f.name)).toEqual(["first.png", "a.jpg", "b.pdf", "c.stl", "d.zip", "e.dcm", "Thumbs.db"]);
  });

  it("takes a synthetic drop's flattened files as they come when items give no entries", async () => {
    const names = ["top.pdf", "scans/x.jpg", "scans/.DS_Store", "scans/inner/y.stl"];
    const flat = names.map((path) => {
      const file = new File(["x"], path.split("/").pop()!);
      Object.defineProperty(file, "webkitRelativePath", { value: path });
      return file;
    });
    const refusing = () => {
      throw new Error("no entries for untrusted drops");
    };
    expect((await readDroppedFiles(transfer(flat.map((f) => item(f, refusing))))).map((f) => f.name)).toEqual([
      "top.pdf",
      "x.jpg",
      "y.stl",
    ]);
    // Some drops carry only the file list.
    expect((await readDroppedFiles(transfer([], flat))).map((f) => f.webkitRelativePath)).toEqual([
      "top.pdf",
      "scans/x.jpg",
      "scans/inner/y.stl",
    ]);
  });

  it("ignores items that are not files", async () => {
    const text = { kind: "string", type: "text/plain", getAsFile: () => null } as never;
    expect(await readDroppedFiles(transfer([text]))).toEqual([]);
  });
});
