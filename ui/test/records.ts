import type { FileRecord } from "../service/types";

/** A file record as the service lists it: a 10-byte PDF uploaded on 5 March 2025; `more` sets other fields. */
export function fileRecord(name: string, more: Partial<FileRecord> = {}): FileRecord {
  return {
    id: `id-${name}`,
    name,
    size: 10,
    mimeType: "application/pdf",
    type: "document",
    createdAt: "2025-03-05T12:00:00Z",
    ...more,
  };
}
