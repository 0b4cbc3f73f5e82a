import { grantedFile, grantOf } from "../host/grants";
import {
  ACCEPT_ATTRIBUTE,
  acceptFiles,
  chosenSize,
  isAcceptable,
  KNOWN_EXTENSIONS,
  MAX_FILE_SIZE,
  mediaTypeForName,
} from "./acceptance";

// Size checks use a stand-in record: building real 25 MiB files in every run buys nothing.
const file = (name: string, type: string, size = 10) => ({ name, type, size });

describe("acceptance rules", () => {
  it.each([
    ["exactly 25 MiB", file("scan.pdf", "application/pdf", 26_214_400), true],
    ["one byte over 25 MiB", file("scan.pdf", "application/pdf", 26_214_401), false],
    ["an empty file", file("empty.pdf", "application/pdf", 0), true],
    ["a JPG named in capitals without a type", file("PHOTO.JPG", "", 10), true],
    [
      "a DOCX report",
      file("Report.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"),
      true,
    ],
    ["a HEIC photo, through image/*", file("IMG_0001.HEIC", "image/heic"), true],
    ["an SVG drawing, through image/*", file("logo.svg", "image/svg+xml"), true],
    ["an upper-case image type", file("x", "IMAGE/PNG"), true],
    ["octet-stream under any name", file("data.xyz", "application/octet-stream"), true],
    ["no type and an unknown extension", file("notes.xyz", ""), false],
    ["no type and no extension", file("README", ""), false],
    ["a known type outside the table", file("notes.txt", "text/plain"), false],
    ["an STL by extension whatever its type", file("jaw.STL", "text/plain"), true],
    ["a DICOM file", file("head.dcm", "application/dicom"), true],
    ["a ZIP archive", file("set.zip", "application/zip"), true],
  ])("%s: %s", (_, candidate, accepted) => {
    expect(isAcceptable(candidate)).toBe(accepted);
  });

  it("gives a file without a type the type of its extension before judging it", () => {
    const [heic, stl, bin] = acceptFiles([
      new File(["x"], "IMG_0002.heic"),
      new File(["x"], "model.stl"),
      new File(["x"], "blob.bin"),
    ]);
    expect([heic.type, stl.type, bin.type]).toEqual(["image/heic", "model/stl", "application/octet-stream"]);
    expect(mediaTypeForName("archive.tar.GZ")).toBe("application/gzip");
    expect(mediaTypeForName("no-extension")).toBe("");
  });

  // Files from a drop or the dialog are stand-ins without bytes: typing one must not make a copy, which would
  // have neither the grant nor the size and would go up empty.
  it.each(KNOWN_EXTENSIONS)("types an untyped stand-in named .%s in place, grant and size kept", (extension) => {
    const standIn = grantedFile(`grant-${extension}`, `scan.${extension}`, 300_000);
    const accepted = acceptFiles([standIn]);
    if (accepted.length === 0) {
      expect(isAcceptable({ name: standIn.name, type: mediaTypeForName(standIn.name), size: 300_000 })).toBe(false);
      return;
    }
    const [file] = accepted;
    expect(file).toBe(standIn);
    expect([grantOf(file), file.size, chosenSize(file), file.type]).toEqual([
      `grant-${extension}`,
      300_000,
      300_000,
      mediaTypeForName(`scan.${extension}`),
    ]);
  });

  it("drops a stand-in one byte over 25 MiB, whatever extension types it", () => {
    expect(acceptFiles([grantedFile("g", "upper-jaw.ply", MAX_FILE_SIZE + 1)])).toEqual([]);
    expect(acceptFiles([grantedFile("g", "upper-jaw.ply", MAX_FILE_SIZE)])).toHaveLength(1);
  });

  it("keeps the accepted files in their order and drops the others silently", () => {
    const big = new File(["x"], "big.pdf", { type: "application/pdf" });
    Object.defineProperty(big, "size", { value: MAX_FILE_SIZE + 1 });
    const files = [
      new File(["a"], "a.png", { type: "image/png" }),
      big,
      new File(["b"], "b.txt"),
      new File(["c"], "c.pdf"),
    ];
    expect(acceptFiles(files).map((f) => f.name)).toEqual(["a.png", "c.pdf"]);
  });

  it("offers the dialog every entry in table order", () => {
    expect(ACCEPT_ATTRIBUTE).toBe(
      "image/*,.jpg,.jpeg,.png,.webp,.gif,.tiff,application/pdf,.pdf,application/msword,.doc," +
        "application/vnd.openxmlformats-officedocument.wordprocessingml.document,.docx,model/stl,.stl," +
        "application/octet-stream,.stl,application/zip,.zip,application/dicom,.dcm",
    );
  });
});
