const KIB = 1024;
const MIB = 1024 * 1024;

/**
 * A byte count as "512 B", "1.3 KB" or "25.0 MB" (1024-based). Sizes are whole byte counts, so n / 1024 and
 * n / 1048576 are exact binary fractions and toFixed rounds a half up: 1280 bytes read "1.3 KB", not "1.2 KB".
 */
export function formatFileSize(bytes: number): string {
  if (bytes < KIB) return `${bytes} B`;
  if (bytes < MIB) return `${(bytes / KIB).toFixed(1)} KB`;
  return `${(bytes / MIB).toFixed(1)} MB`;
}
