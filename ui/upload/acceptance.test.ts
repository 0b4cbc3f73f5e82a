import { grantedFile, grantOf, hostFileStandIn } from "../host/grants";
import {
  ACCEPT_ATTRIBUTE,
  acceptFiles,
  chosenSize,
  isAcceptable,
  KNOWN_EXTENSIONS,
  leftOutNotice,
  MAX_FILE_SIZE,
  mediaTypeForName,
  sortFiles,
  walkLeavesOut,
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
    ["octet-stream alone accepts nothing", file("data.xyz", "application/octet-stream"), false],
    ["a viewer program, whatever its type", file("VIEWER.EXE", "application/octet-stream"), false],
    ["a program typed as an image", file("setup.exe", "image/png"), false],
    ["a library, an installer, a script", file("dcmtk.DLL", "application/x-msdownload"), false],
    ["an installer", file("viewer.msi", ""), false],
    ["a batch file named like a DICOM file", file("run.dcm.bat", "application/dicom"), false],
    ["a PLY scan by extension", file("upper-jaw.ply", "application/octet-stream"), true],
    ["a BIN scan by extension", file("scan.BIN", ""), true],
    ["an extension-less DICOM file the host typed by content", file("IMG00001", "application/dicom"), true],
    ["a media export's autorun file", file("AUTORUN.INF", "text/plain"), false],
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

  it("keeps the accepted files in their order and leaves the others out", () => {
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
        "application/vnd.openxmlformats-officedocument.wordprocessingml.document,.docx,model/stl,.stl,.ply,.bin," +
        "application/zip,.zip,application/dicom,.dcm",
    );
  });
});

describe("what the user is told of the files left out", () => {
  const sized = (name: string, size: number, type = "") => {
    const f = new File([], name, { type });
    Object.defineProperty(f, "size", { value: size });
    return f;
  };
  const index = (name: string) =>
    hostFileStandIn({
      name,
      type: "application/dicom",
      size: 500,
      lastModified: 0,
      relativePath: "",
      grant: `g-${name}`,
      index: true,
    });
  const image = (name: string) => sized(name, 1000, "application/dicom");

  it.each([
    ["everything accepted", [image("IMG00001"), sized("a.pdf", 10)], null],
    [
      "a media export's extras",
      [image("IMG00001"), index("DICOMDIR"), sized("viewer.exe", 10), sized("AUTORUN.INF", 10), sized("LICENSE", 10)],
      "3 files left out: not a supported type (viewer.exe, AUTORUN.INF, LICENSE)",
    ],
    ["a volume over 25 MiB", [sized("volume.dcm", MAX_FILE_SIZE + 1)], "1 file left out: over 25 MB (volume.dcm)"],
    [
      "both reasons, names cut after three",
      [sized("a.exe", 1), sized("b.exe", 1), sized("c.exe", 1), sized("d.exe", 1), sized("big.pdf", MAX_FILE_SIZE + 1)],
      "5 files left out: 4 files not a supported type (a.exe, b.exe, c.exe and 1 more); 1 file over 25 MB (big.pdf)",
    ],
    ["an index beside images is not counted", [index("DICOMDIR"), image("IM000001")], null],
    [
      "a drop of nothing but an index is told",
      [index("DICOMDIR")],
      "1 file left out: the index of a DICOM export, which lists its images but is not one (DICOMDIR)",
    ],
  ])("%s", (_, files, notice) => {
    expect(leftOutNotice(sortFiles(files))).toBe(notice);
  });

  it("never accepts an export's index, whatever its name", () => {
    const intake = sortFiles([index("INDEX.DCM"), image("IMG00002")]);
    expect(intake.accepted.map((f) => f.name)).toEqual(["IMG00002"]);
    expect(intake.indexes.map((f) => f.name)).toEqual(["INDEX.DCM"]);
  });
});

describe("names every walk of a folder leaves out", () => {
  it.each([
    [".DS_Store", false, true],
    ["Thumbs.db", false, true],
    ["THUMBS.DB", false, true],
    [".git", true, true],
    ["~$report.docx", false, true],
    ["~backup", true, false],
    ["scan.dcm.part", false, true],
    ["scan.TMP", false, true],
    ["photo.jpg.crdownload", false, true],
    ["IMG00001", false, false],
    ["DICOMDIR", false, false],
    ["part", false, false],
  ])("%s (folder: %s): %s", (name, folder, leftOut) => {
    expect(walkLeavesOut(name, folder)).toBe(leftOut);
  });
});
