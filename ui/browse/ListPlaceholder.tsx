import { Skeleton } from "../controls";

interface PlaceholderShape {
  testId: string;
  rows: number;
  listClass: string;
  /** A day heading above the rows, as the History list groups its files by day. */
  dayHeading: boolean;
  rowClass: string;
  pictureClass: string;
  textClass: string;
  firstLineClass: string;
  secondLineClass: string;
  /** A badge at the end of each row, where a file row shows its type. */
  badge: boolean;
}

// Each shape follows the list it stands in for, so the rows do not jump when the real ones arrive.
const SHAPES = {
  /** One day group of the History tab's file list. */
  history: {
    testId: "history-placeholder",
    rows: 6,
    listClass: "gap-4",
    dayHeading: true,
    rowClass: "px-2 py-1.5",
    pictureClass: "size-9 shrink-0 rounded-lg",
    textClass: "flex min-w-0 flex-1 flex-col gap-1.5",
    firstLineClass: "h-3.5 w-40",
    secondLineClass: "h-3 w-28",
    badge: true,
  },
  /** The Patients tab's list of patients. */
  patients: {
    testId: "patient-list-placeholder",
    rows: 8,
    listClass: "gap-1",
    dayHeading: false,
    rowClass: "px-3 py-2",
    pictureClass: "size-8 shrink-0 rounded-full",
    textClass: "flex flex-col gap-1.5",
    firstLineClass: "h-3.5 w-32",
    secondLineClass: "h-3 w-20",
    badge: false,
  },
  /** An opened patient's files. */
  "patient-files": {
    testId: "patient-files-placeholder",
    rows: 4,
    listClass: "gap-1",
    dayHeading: false,
    rowClass: "px-3 py-2",
    pictureClass: "size-8 shrink-0 rounded-md",
    textClass: "flex flex-col gap-1.5",
    firstLineClass: "h-3.5 w-40",
    secondLineClass: "h-3 w-24",
    badge: false,
  },
} satisfies Record<string, PlaceholderShape>;

/** Grey rows in the shape of a list, shown while its first page loads. */
export function ListPlaceholder({ list }: { list: keyof typeof SHAPES }) {
  const shape: PlaceholderShape = SHAPES[list];
  return (
    <div data-testid={shape.testId} aria-busy="true" className={`flex flex-col ${shape.listClass}`}>
      {shape.dayHeading && (
        <div className="flex items-center gap-1.5">
          <Skeleton className="size-3.5" />
          <Skeleton className="h-3 w-28" />
        </div>
      )}
      {Array.from({ length: shape.rows }, (_, row) => (
        <div key={row} className={`flex items-center gap-3 ${shape.rowClass}`}>
          <Skeleton className={shape.pictureClass} />
          <div className={shape.textClass}>
            <Skeleton className={shape.firstLineClass} />
            <Skeleton className={shape.secondLineClass} />
          </div>
          {shape.badge && <Skeleton className="h-5 w-12 shrink-0 rounded-full" />}
        </div>
      ))}
    </div>
  );
}
