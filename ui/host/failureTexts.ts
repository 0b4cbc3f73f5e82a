// The texts a granted file's upload or check fails with when the file is no longer the one the user chose.
// The host writes them (src/file_grants) and the page writes them too, for what it finds itself before
// anything goes to the host; the queue shows either as the row's error, so both must match word for word.

export const FILE_NOT_FOUND = "File not found";
export const FILE_CHANGED = "File changed since it was added";
export const FILE_UNREADABLE = "File could not be read";

/** The texts the host fails an upload with when a granted file is no longer the one chosen. */
export const GRANT_FAILURE_TEXTS: ReadonlySet<string> = new Set([FILE_NOT_FOUND, FILE_CHANGED, FILE_UNREADABLE]);
