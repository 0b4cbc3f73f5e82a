import { useEffect, useState } from "react";
import { FileText, ImageIcon } from "lucide-react";
import { Skeleton } from "../controls";
import { downloadFileObjectUrl } from "../service/api";
import type { FileRecord } from "../service/types";
import { fullImageCache, hasThumbnail, isImage, rowImageCache } from "./imageCaches";

export interface FileThumbnailProps {
  file: FileRecord;
  /** Called with the local URL the preview should show. */
  onClickPreview: (url: string) => void;
}

function Placeholder({ icon: Icon, label }: { icon: typeof FileText; label: string }) {
  return (
    <div role="img" aria-label={label} className="flex size-9 shrink-0 items-center justify-center rounded-md bg-muted">
      <Icon aria-hidden="true" className="size-4 text-muted-foreground" />
    </div>
  );
}

/** The 36 px picture of a file row: downloaded once per run, a document or picture icon otherwise. */
export function FileThumbnail({ file, onClickPreview }: FileThumbnailProps) {
  const image = isImage(file);
  const small = hasThumbnail(file);
  const [url, setUrl] = useState(() => rowImageCache.get(file.id));
  const [failed, setFailed] = useState(false);

  // Keyed on the thumbnail text too: when a newer record changes it while the picture is still loading, the
  // running download is dropped and the right version is asked for.
  useEffect(() => {
    if (!image || url !== undefined || failed) return;
    let current = true;
    downloadFileObjectUrl(file.id, small).then(
      (local) => {
        if (!current) return;
        rowImageCache.set(file.id, local);
        setUrl(local);
      },
      () => {
        if (current) setFailed(true);
      },
    );
    return () => {
      current = false;
    };
  }, [file.id, image, small, file.thumbnailUrl, url, failed]);

  if (!image) return <Placeholder icon={FileText} label="Document" />;
  if (failed) return <Placeholder icon={ImageIcon} label="Picture unavailable" />;
  if (url === undefined) return <Skeleton data-testid="thumbnail-loading" className="size-9 shrink-0 rounded-md" />;

  const openPreview = () => {
    if (!small) {
      onClickPreview(url);
      return;
    }
    const full = fullImageCache.get(file.id);
    if (full !== undefined) {
      onClickPreview(full);
      return;
    }
    // The small version shows at once; the whole image is kept for the next opening. A failure just means the
    // next opening shows the small version and tries again.
    onClickPreview(url);
    downloadFileObjectUrl(file.id, false).then(
      (local) => void fullImageCache.set(file.id, local),
      () => {},
    );
  };

  return (
    <button
      type="button"
      onClick={openPreview}
      aria-label={`Preview ${file.name}`}
      className="size-9 shrink-0 cursor-pointer overflow-hidden rounded-md outline-none transition-shadow hover:ring-2 hover:ring-blue-500/30 focus-visible:ring-2 focus-visible:ring-ring/50"
    >
      <img src={url} alt={file.name} draggable={false} className="size-full object-cover" />
    </button>
  );
}
