// Which files can be uploaded. Both drop zones (the Upload tab's and an opened patient's) and the file dialog
// use these rules, so they never disagree.

/**
 * Accepted media types, each with extensions that are accepted as well. A file passes when its type matches
 * any type here or its name ends in any extension here; type and extension need not belong to the same row.
 */
const ACCEPTANCE_TABLE: ReadonlyArray<{ type: string; extensions: readonly string[] }> = [
  { type: "image/*", extensions: [".jpg", ".jpeg", ".png", ".webp", ".gif", ".tiff"] },
  { type: "application/pdf", extensions: [".pdf"] },
  { type: "application/msword", extensions: [".doc"] },
  {
    type: "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    extensions: [".docx"],
  },
  { type: "model/stl", extensions: [".stl"] },
  { type: "application/octet-stream", extensions: [".stl"] },
  { type: "application/zip", extensions: [".zip"] },
  { type: "application/dicom", extensions: [".dcm"] },
];

/** 25 MiB; a file of exactly this size is still accepted. */
export const MAX_FILE_SIZE = 25 * 1024 * 1024;

const ENTRIES: readonly string[] = ACCEPTANCE_TABLE.flatMap((row) => [row.type, ...row.extensions]);

/** The file dialog's type filter: every type and extension above, in order (".stl" twice, which is harmless). */
export const ACCEPT_ATTRIBUTE = ENTRIES.join(",");

// Common extensions and their registered media types, for files the web view hands over without a type
// (WebKit leaves it empty for anything its own small table does not know, such as .stl or .dcm).
const MEDIA_TYPES: Readonly<Record<string, string>> = {
  "7z": "application/x-7z-compressed",
  aac: "audio/aac",
  avi: "video/x-msvideo",
  avif: "image/avif",
  bin: "application/octet-stream",
  bmp: "image/bmp",
  bz2: "application/x-bzip2",
  csv: "text/csv",
  dcm: "application/dicom",
  doc: "application/msword",
  docx: "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
  eml: "message/rfc822",
  epub: "application/epub+zip",
  exe: "application/octet-stream",
  flac: "audio/flac",
  gif: "image/gif",
  gz: "application/gzip",
  heic: "image/heic",
  heif: "image/heif",
  htm: "text/html",
  html: "text/html",
  ico: "image/vnd.microsoft.icon",
  ics: "text/calendar",
  jpe: "image/jpeg",
  jpeg: "image/jpeg",
  jpg: "image/jpeg",
  js: "text/javascript",
  json: "application/json",
  m4a: "audio/mp4",
  md: "text/markdown",
  mid: "audio/midi",
  midi: "audio/midi",
  mov: "video/quicktime",
  mp3: "audio/mpeg",
  mp4: "video/mp4",
  mpeg: "video/mpeg",
  obj: "model/obj",
  odp: "application/vnd.oasis.opendocument.presentation",
  ods: "application/vnd.oasis.opendocument.spreadsheet",
  odt: "application/vnd.oasis.opendocument.text",
  oga: "audio/ogg",
  ogg: "audio/ogg",
  ogv: "video/ogg",
  otf: "font/otf",
  pdf: "application/pdf",
  ply: "application/octet-stream",
  png: "image/png",
  ppt: "application/vnd.ms-powerpoint",
  pptx: "application/vnd.openxmlformats-officedocument.presentationml.presentation",
  rar: "application/vnd.rar",
  rtf: "application/rtf",
  stl: "model/stl",
  svg: "image/svg+xml",
  tar: "application/x-tar",
  tif: "image/tiff",
  tiff: "image/tiff",
  ttf: "font/ttf",
  txt: "text/plain",
  wav: "audio/wav",
  weba: "audio/webm",
  webm: "video/webm",
  webp: "image/webp",
  woff: "font/woff",
  woff2: "font/woff2",
  xls: "application/vnd.ms-excel",
  xlsx: "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
  xml: "application/xml",
  zip: "application/zip",
};

/** Every extension the table above knows, lower-cased, without the dot. */
export const KNOWN_EXTENSIONS: readonly string[] = Object.keys(MEDIA_TYPES);

/** The media type of a file name's extension, or "" when the name has none or it is not a common one. */
export function mediaTypeForName(name: string): string {
  const dot = name.lastIndexOf(".");
  if (dot < 0) return "";
  const extension = name.slice(dot + 1).toLowerCase();
  return Object.hasOwn(MEDIA_TYPES, extension) ? MEDIA_TYPES[extension] : "";
}

// The size of each accepted file as it arrived from the drop or the dialog, before anything else was done
// with it. The uploader compares what it is about to send with this, so that a handle that lost its bytes
// on the way (a copy of a host stand-in has neither its grant nor its size) fails instead of going up empty.
const chosenSizes = new WeakMap<Blob, number>();

/** The size the user chose the file at, as it came from the drop or the dialog; its own size if unknown. */
export function chosenSize(file: File): number {
  return chosenSizes.get(file) ?? file.size;
}

/**
 * Gives a file without a type the one its extension suggests. The file is typed where it is, never copied:
 * a file the host handed over is a stand-in whose bytes stay on disk, and a copy would lose them.
 */
export function withMediaType(file: File): File {
  if (file.type) return file;
  const type = mediaTypeForName(file.name);
  if (type) Object.defineProperty(file, "type", { value: type, configurable: true });
  return file;
}

function matchesEntry(entry: string, name: string, type: string): boolean {
  if (entry.startsWith(".")) return name.endsWith(entry);
  if (entry.endsWith("/*")) return type.split("/")[0] === entry.slice(0, -2);
  return type === entry;
}

/** Whether a file (already given its type by `withMediaType`) passes the type test and the size test. */
export function isAcceptable(file: Pick<File, "name" | "type" | "size">): boolean {
  const name = file.name.toLowerCase();
  const type = file.type.toLowerCase();
  return file.size <= MAX_FILE_SIZE && ENTRIES.some((entry) => matchesEntry(entry, name, type));
}

/** The acceptable files, in their given order, typed. Rejected files simply do not appear. */
export function acceptFiles(files: Iterable<File>): File[] {
  const accepted: File[] = [];
  for (const file of files) {
    const size = file.size;
    const typed = withMediaType(file);
    if (!isAcceptable(typed)) continue;
    chosenSizes.set(typed, size);
    accepted.push(typed);
  }
  return accepted;
}
