import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ChangeEvent } from "react";
import { ChevronRight, Search, User } from "lucide-react";
import { listPatientsCached } from "../cache/listingCache";
import { ScrollArea, TextInput } from "../controls";
import { listFiles } from "../service/api";
import type { FileRecord, Patient } from "../service/types";
import { usePreflight } from "../upload/PreflightDialog";
import { useUploadRun } from "../upload/uploadRun";
import { ListPlaceholder } from "./ListPlaceholder";
import { PaginationBar } from "./PaginationBar";
import { PatientDetail } from "./PatientDetail";
import { placeholderPatient } from "./placeholderPatient";
import { useCachedListing } from "./useCachedListing";

const PAGE_SIZE = 20;
const PATIENT_FILES_LIMIT = 50;
const PAGE_RESET_DELAY_MS = 300;
const ARRIVALS_EVERY_MS = 250;

export interface PatientsTabProps {
  /** A pending request to open this patient, or null. */
  autoSelectPatient: { id: string; name: string } | null;
  /** Called as soon as the request has been taken, so a later visit does not open the patient again. */
  onAutoSelectHandled: () => void;
}

function PatientRow({ patient, onOpen }: { patient: Patient; onOpen: (patient: Patient) => void }) {
  return (
    <button
      type="button"
      data-patient-id={patient.id}
      onClick={() => onOpen(patient)}
      className="flex w-full cursor-pointer items-center gap-3 rounded-lg px-3 py-2 text-left outline-none transition-colors hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring/50"
    >
      <span className="flex size-8 shrink-0 items-center justify-center rounded-full bg-base-100">
        <User aria-hidden="true" className="size-4 text-muted-foreground" />
      </span>
      <span className="flex min-w-0 flex-1 flex-col">
        <span className="truncate text-sm font-medium">
          {patient.firstName} {patient.lastName}
        </span>
        <span className="text-xs text-muted-foreground">
          {patient.externalId ? `ID: ${patient.externalId} · ` : ""}
          {patient.orderCount} orders
        </span>
      </span>
      <ChevronRight aria-hidden="true" className="size-4 shrink-0 text-muted-foreground" />
    </button>
  );
}

/** Patients, searchable and paged; one of them opened shows their files and takes uploads for them. */
export function PatientsTab({ autoSelectPatient, onAutoSelectHandled }: PatientsTabProps) {
  const { runUploads } = useUploadRun();
  const [search, setSearch] = useState("");
  const [page, setPage] = useState(1);
  const [openPatient, setOpenPatient] = useState<Patient | null>(null);
  const [patientFiles, setPatientFiles] = useState<FileRecord[]>([]);
  const [loadingFiles, setLoadingFiles] = useState(false);
  const preflight = usePreflight();

  const {
    rows: patients,
    totalPages,
    loading,
  } = useCachedListing<Patient>(
    (callbacks) => listPatientsCached({ page, limit: PAGE_SIZE, search, ...callbacks }),
    "Failed to fetch patients:",
    [page, search],
  );

  // Every keystroke loads the current page for the new text; once typing pauses the list goes back to page 1.
  const pageResetTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(pageResetTimer.current), []);
  const onSearchChange = (event: ChangeEvent<HTMLInputElement>) => {
    setSearch(event.target.value);
    const pageAtChange = page;
    clearTimeout(pageResetTimer.current);
    pageResetTimer.current = setTimeout(() => {
      pageResetTimer.current = undefined;
      if (pageAtChange !== 1) setPage(1);
    }, PAGE_RESET_DELAY_MS);
  };

  // Both identify the opening on screen: a fetch applies only while its opening is the latest, and an upload
  // completion only while its patient is still the one open.
  const latestOpening = useRef(0);
  const shownPatient = useRef<Patient | null>(null);
  useEffect(
    () => () => {
      latestOpening.current++;
      shownPatient.current = null;
    },
    [],
  );

  const open = useCallback((patient: Patient) => {
    const opening = ++latestOpening.current;
    shownPatient.current = patient;
    setOpenPatient(patient);
    setPatientFiles([]);
    setLoadingFiles(true);
    listFiles({ limit: PATIENT_FILES_LIMIT, patientId: patient.id })
      .then(
        (listing) => {
          if (opening === latestOpening.current) setPatientFiles(listing.data);
        },
        (failure) => {
          if (opening === latestOpening.current) console.error("Failed to fetch patient files:", failure);
        },
      )
      .finally(() => {
        if (opening === latestOpening.current) setLoadingFiles(false);
      });
  }, []);

  // Back leaves the keyboard on the row of the patient it came from, or on the search box when that row
  // is gone, rather than at the top of the window.
  const listMode = useRef<HTMLDivElement>(null);
  const returnFocusTo = useRef<string | null>(null);
  useEffect(() => {
    const id = returnFocusTo.current;
    if (openPatient || id === null) return;
    returnFocusTo.current = null;
    const rows = listMode.current?.querySelectorAll<HTMLElement>("[data-patient-id]") ?? [];
    const row = Array.from(rows).find((candidate) => candidate.dataset.patientId === id);
    (row ?? listMode.current?.querySelector<HTMLElement>("input"))?.focus();
  }, [openPatient]);

  const back = () => {
    returnFocusTo.current = shownPatient.current?.id ?? null;
    latestOpening.current++;
    shownPatient.current = null;
    setOpenPatient(null);
    setPatientFiles([]);
    setLoadingFiles(false);
  };

  // Files a run uploads for the open patient join its list a few times a second, the first of a while at
  // once: a run of thousands would otherwise draw the list again for every few files.
  const arrivals = useRef<Array<{ patientId: string; record: FileRecord }>>([]);
  const arrivalsTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => clearTimeout(arrivalsTimer.current ?? undefined), []);
  const showArrivals = () => {
    const shown = shownPatient.current?.id;
    const added = arrivals.current
      .splice(0)
      .filter((arrival) => arrival.patientId === shown)
      .map((arrival) => arrival.record)
      .reverse();
    if (added.length > 0) setPatientFiles((current) => [...added, ...current]);
  };
  const arrived = (patientId: string, record: FileRecord) => {
    if (shownPatient.current?.id !== patientId) return;
    arrivals.current.push({ patientId, record });
    if (arrivalsTimer.current !== null) return;
    showArrivals();
    const tick = () => {
      if (arrivals.current.length === 0) {
        arrivalsTimer.current = null;
        return;
      }
      showArrivals();
      arrivalsTimer.current = setTimeout(tick, ARRIVALS_EVERY_MS);
    };
    arrivalsTimer.current = setTimeout(tick, ARRIVALS_EVERY_MS);
  };

  const onFilesDropped = (files: File[]) => {
    const patient = shownPatient.current;
    if (!patient) return;
    void preflight.check(files, patient).then((sending) => {
      if (sending.length === 0) return;
      void runUploads(sending, patient, (record) => arrived(patient.id, record));
    });
  };

  // Taken before the first paint, so a jump from a file row never flashes the list.
  const handledRequest = useRef<PatientsTabProps["autoSelectPatient"]>(null);
  useLayoutEffect(() => {
    if (!autoSelectPatient || handledRequest.current === autoSelectPatient) return;
    handledRequest.current = autoSelectPatient;
    open(placeholderPatient(autoSelectPatient.id, autoSelectPatient.name));
    onAutoSelectHandled();
  }, [autoSelectPatient, onAutoSelectHandled, open]);

  if (openPatient) {
    return (
      <>
        <PatientDetail
          patient={openPatient}
          files={patientFiles}
          loadingFiles={loadingFiles}
          checking={preflight.busy}
          onBack={back}
          onFilesDropped={onFilesDropped}
        />
        {preflight.dialogs}
      </>
    );
  }

  return (
    <div ref={listMode} className="flex flex-col gap-4">
      <div className="relative">
        <Search
          aria-hidden="true"
          className="pointer-events-none absolute top-1/2 left-3 size-4 -translate-y-1/2 text-muted-foreground"
        />
        <TextInput
          type="text"
          aria-label="Search patients"
          placeholder="Search patients..."
          value={search}
          onChange={onSearchChange}
          className="pl-9"
        />
      </div>
      {loading ? (
        <ListPlaceholder list="patients" />
      ) : patients.length === 0 ? (
        <div className="flex flex-col items-center gap-2 py-8 text-center text-muted-foreground">
          <User aria-hidden="true" className="size-8" />
          <p className="text-sm">No patients found</p>
        </div>
      ) : (
        <ScrollArea className="h-[400px]">
          <div className="flex flex-col gap-1">
            {patients.map((patient) => (
              <PatientRow key={patient.id} patient={patient} onOpen={open} />
            ))}
          </div>
        </ScrollArea>
      )}
      {!loading && totalPages > 1 && <PaginationBar page={page} totalPages={totalPages} onPageChange={setPage} />}
      {/* A check started on a patient's strip may still ask after "Back". */}
      {preflight.dialogs}
    </div>
  );
}
