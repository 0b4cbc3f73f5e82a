import { memo, useCallback, useMemo, useState } from "react";
import { Calendar, FileText } from "lucide-react";
import { Badge } from "../controls";
import { useWindowList } from "../controls/WindowList";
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

// Each file's day, worked out once: a list that grows by a few files at a time is grouped again each time.
const dayOf = new WeakMap<FileRecord, string>();
function dayLabelOf(file: FileRecord): string {
  let label = dayOf.get(file);
  if (label === undefined) {
    label = formatDayLabel(file.createdAt);
    dayOf.set(file, label);
  }
  return label;
}

/** Groups in the order their first file appears; files keep the caller's order inside each group. */
function groupByDay(files: FileRecord[]): Array<{ label: string; files: FileRecord[] }> {
  const groups = new Map<string, FileRecord[]>();
  for (const file of files) {
    const label = dayLabelOf(file);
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
const FileRowBody = memo(function FileRowBody({
  file,
  onPatientClick,
  onPreview,
}: {
  file: FileRecord;
  onPatientClick?: FileListProps["onPatientClick"];
  onPreview: (file: FileRecord, url: string) => void;
}) {
  return (
    <>
      <FileThumbnail file={file} onClickPreview={(url) => onPreview(file, url)} />
      <div className="min-w-0 flex-1">
        <p className="truncate text-sm">{file.name}</p>
        <p className="text-xs text-muted-foreground">
          <PatientPart file={file} onPatientClick={onPatientClick} /> · {formatFileSize(file.size)}
        </p>
      </div>
      <Badge variant="secondary">{file.type}</Badge>
    </>
  );
});

const ROW_CLASS = "flex items-center gap-3 rounded-lg px-2 py-1.5 hover:bg-row-hover";
// Longer lists are drawn only where the window shows them (a patient who has had thousands of files sent,
// a run of thousands arriving on an open patient): one list, each day's heading an entry of its own.
const LONG_LIST = 100;
const ROW_HEIGHT_GUESS = 52;

type Entry = { key: string; day: string } | { key: string; file: FileRecord };

function LongFileList({
  groups,
  headingLevel,
  onPatientClick,
  onPreview,
}: {
  groups: Array<{ label: string; files: FileRecord[] }>;
  headingLevel: 2 | 3 | 4;
  onPatientClick?: FileListProps["onPatientClick"];
  onPreview: (file: FileRecord, url: string) => void;
}) {
  const DayHeading = `h${headingLevel}` as const;
  const entries = useMemo(
    () =>
      groups.flatMap(({ label, files }): Entry[] => [
        { key: `day:${label}`, day: label },
        ...files.map((file) => ({ key: file.id, file })),
      ]),
    [groups],
  );
  const { listRef, virtualizer, offset } = useWindowList<HTMLUListElement>({
    count: entries.length,
    key: (index) => entries[index].key,
    sizeGuess: ROW_HEIGHT_GUESS,
  });
  return (
    <ul ref={listRef} className="relative" style={{ height: virtualizer.getTotalSize() }}>
      {virtualizer.getVirtualItems().map((row) => {
        const entry = entries[row.index];
        return (
          <li
            key={row.key}
            ref={virtualizer.measureElement}
            data-index={row.index}
            className="absolute top-0 left-0 w-full pb-1"
            style={{ transform: `translateY(${offset(row.start)}px)` }}
          >
            {"day" in entry ? (
              <DayHeading className="flex items-center gap-1.5 pt-3 text-xs font-medium text-muted-foreground">
                <Calendar aria-hidden="true" className="size-3.5" />
                {entry.day}
              </DayHeading>
            ) : (
              <div className={ROW_CLASS}>
                <FileRowBody file={entry.file} onPatientClick={onPatientClick} onPreview={onPreview} />
              </div>
            )}
          </li>
        );
      })}
    </ul>
  );
}

/** Uploaded files grouped by day, each with its picture, patient, size and type; pictures open a preview. */
export function FileList({ files, onPatientClick, headingLevel = 3 }: FileListProps) {
  const DayHeading = `h${headingLevel}` as const;
  const [preview, setPreview] = useState<{ file: FileRecord; url: string } | null>(null);
  const openPreview = useCallback((file: FileRecord, url: string) => setPreview({ file, url }), []);

  const groups = useMemo(() => groupByDay(files), [files]);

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
      {files.length > LONG_LIST ? (
        <LongFileList
          groups={groups}
          headingLevel={headingLevel}
          onPatientClick={onPatientClick}
          onPreview={openPreview}
        />
      ) : (
        groups.map((group) => (
          <section key={group.label} aria-label={group.label} className="flex flex-col gap-1">
            <DayHeading className="flex items-center gap-1.5 text-xs font-medium text-muted-foreground">
              <Calendar aria-hidden="true" className="size-3.5" />
              {group.label}
            </DayHeading>
            <ul className="flex flex-col gap-1">
              {group.files.map((file) => (
                <li key={file.id} className={ROW_CLASS}>
                  <FileRowBody file={file} onPatientClick={onPatientClick} onPreview={openPreview} />
                </li>
              ))}
            </ul>
          </section>
        ))
      )}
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
