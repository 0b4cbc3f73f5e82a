import fc from "fast-check";
import { acceptFiles, isAcceptable, MAX_FILE_SIZE, mediaTypeForName, withMediaType } from "./acceptance";

// Each property runs a hundred cases or more; a busy machine must not fail them on time alone.
vi.setConfig({ testTimeout: 60_000 });

// The acceptance rules over arbitrary names, types and sizes. The table itself is checked by example in
// acceptance.test.ts; these are the rules around it.

const EXTENSIONS = [
  ...[
    ".jpg",
    ".jpeg",
    ".png",
    ".webp",
    ".gif",
    ".tiff",
    ".pdf",
    ".doc",
    ".docx",
    ".stl",
    ".ply",
    ".bin",
    ".zip",
    ".dcm",
  ],
];
const PROGRAMS = [".exe", ".msi", ".dll", ".com", ".bat", ".app"];
const TYPES = [
  "application/pdf",
  "application/msword",
  "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
  "model/stl",
  "application/zip",
  "application/dicom",
];

const anyName = fc.oneof(fc.string(), fc.string({ unit: "grapheme" }), fc.stringMatching(/^[a-zA-Z. ]{0,12}$/));
const anyType = fc.oneof(
  fc.string(),
  fc.stringMatching(/^[a-zA-Z*]{0,8}\/[a-zA-Z.+-]{0,12}$/),
  fc.constantFrom(...TYPES),
);
const size = fc.integer({ min: 0, max: MAX_FILE_SIZE });
const tooBig = fc.integer({ min: MAX_FILE_SIZE + 1, max: Number.MAX_SAFE_INTEGER });
const randomCase = (text: string) =>
  fc
    .array(fc.boolean(), { minLength: text.length, maxLength: text.length })
    .map((upper) => [...text].map((c, i) => (upper[i] ? c.toUpperCase() : c)).join(""));
const listedExtension = fc.constantFrom(...EXTENSIONS).chain(randomCase);

describe("acceptance rules, for any file", () => {
  it("refuse every file over 25 MiB, whatever its name and type", () => {
    fc.assert(fc.property(anyName, anyType, tooBig, (name, type, size) => !isAcceptable({ name, type, size })));
  });

  it("take a listed extension in any letter case, whatever the type", () => {
    fc.assert(
      fc.property(anyName, listedExtension, anyType, size, (stem, extension, type, size) =>
        isAcceptable({ name: stem + extension, type, size }),
      ),
    );
  });

  it("take any image type and every listed type in any letter case, whatever the name", () => {
    const accepted = fc
      .oneof(
        fc.string().map((subtype) => `image/${subtype}`),
        fc.constantFrom(...TYPES),
      )
      .chain(randomCase);
    const notAProgram = anyName.filter((n) => !PROGRAMS.some((e) => n.toLowerCase().endsWith(e)));
    fc.assert(fc.property(notAProgram, accepted, size, (name, type, size) => isAcceptable({ name, type, size })));
  });

  it("refuse every program, whatever its type and size", () => {
    const program = fc.tuple(anyName, fc.constantFrom(...PROGRAMS).chain(randomCase)).map(([stem, ext]) => stem + ext);
    fc.assert(fc.property(program, anyType, size, (name, type, size) => !isAcceptable({ name, type, size })));
  });

  it("refuse a file that has neither a listed extension nor a listed or image type", () => {
    const unlisted = anyName.filter((n) => !EXTENSIONS.some((e) => n.toLowerCase().endsWith(e)));
    const otherType = anyType.filter(
      (t) => !TYPES.includes(t.toLowerCase()) && t.toLowerCase().split("/")[0] !== "image",
    );
    fc.assert(fc.property(unlisted, otherType, size, (name, type, size) => !isAcceptable({ name, type, size })));
  });

  it("judge by size alone below the limit: a file accepted at one size is accepted at any smaller", () => {
    fc.assert(
      fc.property(anyName, anyType, size, size, (name, type, a, b) => {
        const [small, large] = a < b ? [a, b] : [b, a];
        return !isAcceptable({ name, type, size: large }) || isAcceptable({ name, type, size: small });
      }),
    );
  });
});

describe("types from names", () => {
  it("read only the text after the last dot, in any letter case, and never an inherited member", () => {
    const inherited = fc.constantFrom("constructor", "toString", "__proto__", "hasOwnProperty", "valueOf");
    const extension = fc.oneof(
      fc.stringMatching(/^[a-zA-Z0-9]{0,6}$/),
      inherited,
      fc.constantFrom("PDF", "Stl", "dcm"),
    );
    fc.assert(
      fc.property(fc.string(), extension, (stem, ext) => {
        const type = mediaTypeForName(`${stem}.${ext}`);
        expect(type).toBe(mediaTypeForName(`x.${ext.toLowerCase()}`));
        expect(typeof type).toBe("string");
        if (["constructor", "tostring", "__proto__", "hasownproperty", "valueof"].includes(ext.toLowerCase())) {
          expect(type).toBe("");
        }
      }),
    );
    fc.assert(
      fc.property(
        fc.string().filter((n) => !n.includes(".")),
        (name) => mediaTypeForName(name) === "",
      ),
    );
  });

  it("keep the files that pass, in their order, typed, and drop the rest", () => {
    // Sizes stay small here (the size rule is covered above); names lean towards the interesting endings.
    const name = fc
      .tuple(anyName, fc.oneof(listedExtension, fc.constantFrom("", ".txt", ".heic", ".HEIC", ".bin", ".exe")))
      .map(([stem, ending]) => stem + ending);
    const file = fc.record({
      name,
      type: fc.constantFrom("", "image/png", "text/plain", "application/pdf"),
      bytes: fc.nat({ max: 64 }),
    });
    fc.assert(
      fc.property(fc.array(file, { maxLength: 8 }), (specs) => {
        const files = specs.map((s) => new File([new Uint8Array(s.bytes)], s.name, { type: s.type }));
        const typed = files.map(withMediaType);
        for (const [i, f] of typed.entries()) {
          expect(f.type).toBe(files[i].type || mediaTypeForName(files[i].name));
          expect([f.name, f.size]).toEqual([files[i].name, files[i].size]);
        }
        const expected = typed.filter((f) => isAcceptable(f));
        expect(acceptFiles(files).map((f) => [f.name, f.type])).toEqual(expected.map((f) => [f.name, f.type]));
      }),
    );
  });
});
