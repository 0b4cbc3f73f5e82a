import type { FileRecord } from "../service/types";

/** The media types shown as pictures, matched exactly: image/jpg or image/svg+xml are not among them. */
const imageMimeTypes: readonly string[] = [
  "image/jpeg",
  "image/png",
  "image/webp",
  "image/gif",
  "image/heic",
  "image/heif",
  "image/bmp",
  "image/tiff",
];

export function isImage(file: Pick<FileRecord, "mimeType">): boolean {
  return imageMimeTypes.includes(file.mimeType);
}

/** Whether the service keeps a small version of the file (the value itself is never fetched). */
export function hasThumbnail(file: Pick<FileRecord, "thumbnailUrl">): boolean {
  return typeof file.thumbnailUrl === "string" && file.thumbnailUrl !== "";
}

// Shared by every file list on every tab for the whole run, so each picture is downloaded once. They only
// grow: the local URLs in them stay valid until the interface ends.

/** File id to the local URL of the row picture: the small version when there is one, else the whole file. */
export const rowImageCache = new Map<string, string>();

/** File id to the local URL of the whole file, for files with a small version, once previewed. */
export const fullImageCache = new Map<string, string>();
