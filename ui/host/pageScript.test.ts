import { hostState, onHostEvent } from "./events";
import { grantOf } from "./grants";
import { installPageScript } from "./pageScript";
import type { HostFile } from "./types";

// jsdom has neither DataTransfer nor DragEvent; these keep what the page script puts in them.
class FakeDataTransfer {
  readonly files: File[] = [];
  readonly items = { add: (file: File) => void this.files.push(file) };
}
class FakeDragEvent extends MouseEvent {
  readonly dataTransfer: unknown;
  constructor(type: string, init: MouseEventInit & { dataTransfer?: unknown }) {
    super(type, init);
    this.dataTransfer = init.dataTransfer ?? null;
  }
}

// The host's events, as the shell sends them.
const host = {
  dropStarted: (x: number, y: number) => window.__tarnwickHostEvent!("drop-start", { x, y }),
  drop: (x: number, y: number, outcome: { files: HostFile[] } | { refused: string }) =>
    window.__tarnwickHostEvent!("drop-end", { x, y, ...outcome }),
  pick: (files: HostFile[]) => window.__tarnwickHostEvent!("pick", { files }),
};

function hostFile(name: string, more: Partial<HostFile> = {}): HostFile {
  return { name, type: "", size: 10, lastModified: 0, relativePath: "", grant: `g-${name}`, ...more };
}

const BRIDGE = {
  key: "page-key",
  commandBase: "tarnwick://localhost/__cmd/",
};
const elementFromPoint = vi.fn<(x: number, y: number) => Element | null>();

beforeAll(() => {
  vi.stubGlobal("DataTransfer", FakeDataTransfer);
  vi.stubGlobal("DragEvent", FakeDragEvent);
  document.elementFromPoint = elementFromPoint;
  installPageScript({ bridge: BRIDGE, state: { network: { available: false } } });
});
afterEach(() => {
  document.body.replaceChildren();
  elementFromPoint.mockReset();
});

function pointAt(element: Element | null) {
  elementFromPoint.mockReturnValue(element);
}

/** Events of these types on window (host announcements) and on the document (drops, changes), in order. */
function record(types: string[]) {
  const seen: Event[] = [];
  for (const type of types) {
    const target = type.startsWith("tarnwick-") ? window : document;
    target.addEventListener(type, (event) => seen.push(event), { once: true, capture: true });
  }
  return seen;
}

it("gives the page its key and the host's addresses, which no script of the page can replace or list", () => {
  expect(window.__TARNWICK__).toEqual(BRIDGE);
  expect(Object.keys(window)).not.toContain("__TARNWICK__");
  expect(() => {
    window.__TARNWICK__ = { ...BRIDGE, key: "other" };
  }).toThrow(TypeError);
  expect(() => {
    window.__TARNWICK__!.commandBase = "https://example.com/";
  }).toThrow(TypeError);
  expect(() => {
    window.__tarnwickHostEvent = () => {};
  }).toThrow(TypeError);
  expect(window.__TARNWICK__).toEqual(BRIDGE);
});

it("keeps the host's state as given at the start and as told since", () => {
  expect(hostState("network")).toEqual({ available: false });
  const heard = vi.fn();
  const stop = onHostEvent("network", heard);
  window.__tarnwickHostEvent!("network", { available: true });
  stop();
  expect(heard).toHaveBeenCalledWith({ available: true });
  expect(hostState("network")).toEqual({ available: true });
});

describe("asked whether a drop zone is at a point", () => {
  it.each([
    ["inside an enabled zone", '<div data-drop-zone><p id="at">Drop</p></div>', true],
    ["on the zone itself", '<div data-drop-zone id="at"></div>', true],
    ["inside a zone that is off", '<div data-drop-zone aria-disabled="true"><p id="at">Drop</p></div>', false],
    ["outside any zone", '<div data-drop-zone></div><p id="at">Elsewhere</p>', false],
    ["where there is nothing", "", false],
  ])("%s: %s", (_, markup, expected) => {
    document.body.innerHTML = markup;
    pointAt(document.getElementById("at"));
    expect(window.__tarnwickDropZoneAt!(12, 34)).toBe(expected);
    expect(elementFromPoint).toHaveBeenCalledWith(12, 34);
  });
});

describe("given a drop the host has read", () => {
  it("announces its start at its point", () => {
    const seen = record(["tarnwick-drop-start"]);
    host.dropStarted(5, 6);
    expect(seen.map((e) => (e as CustomEvent<unknown>).detail)).toEqual([{ x: 5, y: 6 }]);
  });

  it("announces its end, then hands the element under the point a drop of Files that name their grants", async () => {
    document.body.innerHTML = '<div data-drop-zone><p id="at">Drop</p></div>';
    const under = document.getElementById("at")!;
    pointAt(under);
    const seen = record(["tarnwick-drop-end", "drop"]);
    host.drop(40, 50, {
      files: [
        hostFile("a.pdf", { type: "application/pdf", size: 5_000_000, lastModified: 1_700_000_000_000 }),
        hostFile("pan.dcm", { relativePath: "visit/xrays/pan.dcm" }),
      ],
    });

    expect(seen.map((e) => e.type)).toEqual(["tarnwick-drop-end", "drop"]);
    expect((seen[0] as CustomEvent).detail).toMatchObject({ x: 40, y: 50 });
    const drop = seen[1] as FakeDragEvent;
    expect(drop.target).toBe(under);
    expect(drop).toMatchObject({ clientX: 40, clientY: 50, bubbles: true, cancelable: true, composed: true });
    const files = (drop.dataTransfer as FakeDataTransfer).files;
    expect(
      files.map((f) => [f.name, f.type, f.size, f.lastModified, grantOf(f), f.webkitRelativePath || "", "path" in f]),
    ).toEqual([
      ["a.pdf", "application/pdf", 5_000_000, 1_700_000_000_000, "g-a.pdf", "", false],
      ["pan.dcm", "", 10, 0, "g-pan.dcm", "visit/xrays/pan.dcm", true],
    ]);
    // The folder reading of the drop zone takes a dropped file's place from its path.
    expect((files[1] as File & { path: string }).path).toBe("/visit/xrays/pan.dcm");
    // The bytes stay on disk: the host streams them when the file is uploaded.
    expect((await files[0].arrayBuffer()).byteLength).toBe(0);
  });

  it("hands the drop to the page's body when nothing is under the point", () => {
    pointAt(null);
    const seen = record(["drop"]);
    host.drop(1, 1, { files: [hostFile("a.pdf")] });
    expect(seen[0].target).toBe(document.body);
  });

  it("announces a refused drop with the reason, and hands the page no files", () => {
    pointAt(document.body);
    const drops = vi.fn();
    document.addEventListener("drop", drops);
    const seen = record(["tarnwick-drop-end"]);
    host.drop(7, 8, { refused: "Nothing was added: too many files." });
    document.removeEventListener("drop", drops);
    expect((seen[0] as CustomEvent).detail).toEqual({ x: 7, y: 8, refused: "Nothing was added: too many files." });
    expect(drops).not.toHaveBeenCalled();
  });
});

describe("given files picked in the file dialog", () => {
  // jsdom's inputs take only a FileList of its own; this one keeps what it is given.
  function fileInput(accept: string): HTMLInputElement {
    const input = document.createElement("input");
    input.type = "file";
    input.accept = accept;
    let files: unknown = null;
    Object.defineProperty(input, "files", { get: () => files, set: (value: unknown) => (files = value) });
    document.body.append(input);
    return input;
  }

  it("tells the dialog the accept list of the input clicked last, and hands that input the files as a change", () => {
    const pdfs = fileInput(".pdf");
    const images = fileInput("image/*");
    pdfs.click();
    expect(window.__tarnwickFileInputAccept!()).toBe(".pdf");
    images.click();
    expect(window.__tarnwickFileInputAccept!()).toBe("image/*");

    const changed = vi.fn((event: Event) => event.target);
    document.addEventListener("change", changed);
    host.pick([hostFile("a.png", { type: "image/png", size: 2048 })]);
    document.removeEventListener("change", changed);

    expect(changed).toHaveReturnedWith(images);
    expect(changed).toHaveBeenCalledTimes(1);
    expect(pdfs.files).toBeNull();
    const [file] = images.files as unknown as File[];
    expect([file.name, file.type, file.size, grantOf(file)]).toEqual(["a.png", "image/png", 2048, "g-a.png"]);
  });

  it("hands nothing to an input that has left the page, and nothing for an empty pick", () => {
    const changed = vi.fn();
    document.addEventListener("change", changed);
    const kept = fileInput("");
    kept.click();
    host.pick([]);
    const gone = fileInput("");
    gone.click();
    gone.remove();
    host.pick([hostFile("a.pdf")]);
    document.removeEventListener("change", changed);
    expect(changed).not.toHaveBeenCalled();
    expect(kept.files).toBeNull();
  });
});
