import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { User } from "lucide-react";
import { listPatientsCached } from "../cache/listingCache";
import type { Patient } from "../service/types";
import {
  DialogDescription,
  DialogHeader,
  DialogTitle,
  ModalDialog,
  SearchList,
  SearchListEmpty,
  SearchListGroup,
  SearchListInput,
  SearchListItem,
  SearchListItems,
} from "../controls";

const SEARCH_PAUSE_MS = 300;

export interface PatientPickerProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  /** The chosen patient, whole; the picker then asks to close. */
  onSelect: (patient: Patient) => void;
}

interface PickerBodyProps {
  rows: Patient[];
  loading: boolean;
  onTermChange: (term: string) => void;
  onChoose: (patient: Patient) => void;
}

// Mounted for one opening of the dialog: the search box starts empty each time, and a pending pause dies
// with it.
function PickerBody({ rows, loading, onTermChange, onChoose }: PickerBodyProps) {
  const [text, setText] = useState("");
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const onTextChange = (next: string) => {
    setText(next);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => onTermChange(next), SEARCH_PAUSE_MS);
  };

  return (
    <SearchList shouldFilter={false} label="Patients" className="rounded-lg border">
      <SearchListInput
        value={text}
        onValueChange={onTextChange}
        placeholder="Search patients..."
        aria-label="Search patients"
        autoFocus
      />
      <SearchListItems>
        {loading ? (
          <div className="py-6 text-center text-sm text-muted-foreground">Searching...</div>
        ) : (
          <SearchListEmpty>No patients found.</SearchListEmpty>
        )}
        {!loading && rows.length > 0 && (
          <SearchListGroup>
            {rows.map((patient) => (
              <SearchListItem key={patient.id} value={patient.id} onSelect={() => onChoose(patient)}>
                <User aria-hidden="true" />
                <div className="flex min-w-0 flex-col">
                  <span className="font-medium">
                    {patient.firstName} {patient.lastName}
                  </span>
                  {patient.externalId ? (
                    <span className="text-xs text-muted-foreground">ID: {patient.externalId}</span>
                  ) : null}
                </div>
              </SearchListItem>
            ))}
          </SearchListGroup>
        )}
      </SearchListItems>
    </SearchList>
  );
}

/**
 * The dialog in which the user says whose files were just dropped. Its rows and term outlive a closing (they
 * belong to the tab that holds the picker); the search box does not.
 */
export function PatientPicker({ open, onOpenChange, onSelect }: PatientPickerProps) {
  const [rows, setRows] = useState<Patient[]>([]);
  const [loading, setLoading] = useState(false);
  const [term, setTerm] = useState("");
  // Set once the rows are on screen (a render may be thrown away), before the search's effect reads it.
  const rowsShown = useRef(0);
  useLayoutEffect(() => {
    rowsShown.current = rows.length;
  });

  // Every opening searches for the empty term again.
  const [wasOpen, setWasOpen] = useState(open);
  if (open !== wasOpen) {
    setWasOpen(open);
    if (open) setTerm("");
  }

  useEffect(() => {
    if (!open) return;
    const signal = { cancelled: false };
    if (rowsShown.current === 0) setLoading(true);
    const show = (data: Patient[]) => {
      setRows(data);
      setLoading(false);
    };
    void listPatientsCached({
      page: 1,
      limit: 20,
      search: term,
      signal,
      onCached: show,
      onFresh: show,
      onError: () => setLoading(false),
    });
    return () => {
      signal.cancelled = true;
    };
  }, [open, term]);

  const choose = (patient: Patient) => {
    onSelect(patient);
    onOpenChange(false);
  };

  return (
    <ModalDialog open={open} onOpenChange={onOpenChange} className="sm:max-w-md">
      <DialogHeader>
        <DialogTitle>Select Patient</DialogTitle>
        <DialogDescription>Choose which patient these files belong to</DialogDescription>
      </DialogHeader>
      <PickerBody rows={rows} loading={loading} onTermChange={setTerm} onChoose={choose} />
    </ModalDialog>
  );
}
