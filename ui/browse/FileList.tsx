import { memo, useCallback, useState } from "react";
import { Calendar, FileText } from "lucide-react";
import { Badge } from "../controls";
import type { FileRecord } from "../service/types";
import { FilePreviewDialog } from "./FilePreviewDialog";
import { FileThumbnail } from "./FileThumbnail";
import { formatFileSize } from "./formatFileSize";

export interface FileListProps {
  files: FileRecord[];
  /** When given, a row's patient name (with its id) becomes a link to that patient. */
  onPatientClick?: (patientId: string, patientName: string) => void;
  /** The level of the day headings: one below the heading the list stands under (default 3). */
  headingLevel?: 2 | 3 | 4;
}

const dayLabel = new Intl.DateTimeFormat(undefined, { year: "numeric", month: "long", day: "numeric" });

/** The calendar day of a file in the user's locale and time zone; "Invalid Date" when `createdAt` cannot be parsed. */
export function formatDayLabel(createdAt: string): string {
  const date = new Date(createdAt);
  return Number.isNaN(date.getTime()) ? String(date) : dayLabel.format(date);
}

/** Groups in the order their first file appears; files keep the caller's order inside each group. */
function groupByDay(files: FileRecord[]): Array<{ label: string; files: FileRecord[] }> {
  const groups = new Map<string, FileRecord[]>();
  for (const file of files) {
    const label = formatDayLabel(file.createdAt);
    const group = groups.get(label);
    if (group) group.push(file);
    else groups.set(label, [file]);
  }
  return [...groups].map(([label, grouped]) => ({ label, files: grouped }));
}

function PatientPart({ file, onPatientClick }: { file: FileRecord; onPatientClick?: FileListProps["onPatientClick"] }) {
  const { patientId, patientName } = file;
  if (onPatientClick && patientId && patientName) {
    return (
      <button
        type="button"
        onClick={() => onPatientClick(patientId, patientName)}
        className="cursor-pointer rounded-sm outline-none hover:text-foreground hover:underline focus-visible:ring-2 focus-visible:ring-ring/50"
      >
        {patientName}
      </button>
    );
  }
  return <span>{patientName || "Unknown patient"}</span>;
}

// A row draws again only when its own file changes: a list that grows by a file at a time (the uploads of a
// run arriving on an open patient) costs a row per file, not the whole list per file.
const FileRow = memo(function FileRow({
  file,
  onPatientClick,
  onPreview,
}: {
  file: FileRecord;
  onPatientClick?: FileListProps["onPatientClick"];
  onPreview: (file: FileRecord, url: string) => void;
}) {
  return (
    <li className="flex items-center gap-3 rounded-lg px-2 py-1.5 hover:bg-row-hover">
      <FileThumbnail file={file} onClickPreview={(url) => onPreview(file, url)} />
      <div className="min-w-0 flex-1">
        <p className="truncate text-sm">{file.name}</p>
        <p className="text-xs text-muted-foreground">
          <PatientPart file={file} onPatientClick={onPatientClick} /> · {formatFileSize(file.size)}
        </p>
      </div>
      <Badge variant="secondary">{file.type}</Badge>
    </li>
  );
});

/** Uploaded files grouped by day, each with its picture, patient, size and type; pictures open a preview. */
export function FileList({ files, onPatientClick, headingLevel = 3 }: FileListProps) {
  const DayHeading = `h${headingLevel}` as const;
  const [preview, setPreview] = useState<{ file: FileRecord; url: string } | null>(null);
  const openPreview = useCallback((file: FileRecord, url: string) => setPreview({ file, url }), []);

  if (files.length === 0) {
    return (
      <div className="flex flex-col items-center gap-2 py-8 text-center text-muted-foreground">
        <FileText aria-hidden="true" className="size-8" />
        <p className="text-sm">No uploads yet</p>
      </div>
    );
  }

  return (
    <div className="flex flex-col gap-4">
      {groupByDay(files).map((group) => (
        <section key={group.label} aria-label={group.label} className="flex flex-col gap-1">
          <DayHeading className="flex items-center gap-1.5 text-xs font-medium text-muted-foreground">
            <Calendar aria-hidden="true" className="size-3.5" />
            {group.label}
          </DayHeading>
          <ul className="flex flex-col gap-1">
            {group.files.map((file) => (
              <FileRow key={file.id} file={file} onPatientClick={onPatientClick} onPreview={openPreview} />
            ))}
          </ul>
        </section>
      ))}
      {preview && (
        <FilePreviewDialog
          file={preview.file}
          previewUrl={preview.url}
          open
          onOpenChange={(open) => {
            if (!open) setPreview(null);
          }}
        />
      )}
    </div>
  );
}
