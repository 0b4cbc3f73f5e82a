import { useCallback, useEffect, useRef, useState } from "react";
import { listFilesCached } from "../cache/listingCache";
import { FileList } from "../browse/FileList";
import type { FileRecord, Patient } from "../service/types";
import { FileDropArea } from "./FileDropArea";
import { PatientPicker } from "./PatientPicker";
import { usePreflight } from "./PreflightDialog";
import { useUploadRun } from "./uploadRun";
import { UploadQueuePanel } from "./UploadQueuePanel";
import { WatchFoldersSection } from "./WatchFoldersSection";
import { useAnyUploading } from "./uploadStore";

const RECENT_LIMIT = 20;

export interface UploadTabProps {
  /** Opens the patient in the Patients tab; given to the recent list's patient links. */
  onPatientClick: (id: string, name: string) => void;
}

/** Where files enter: drop or choose them, say whose they are, watch them upload, see the latest uploads. */
export function UploadTab({ onPatientClick }: UploadTabProps) {
  const { runUploads } = useUploadRun();
  const [pickerOpen, setPickerOpen] = useState(false);
  // Files of the last accepted drop, waiting for a patient; a new drop replaces them.
  const heldFiles = useRef<File[]>([]);
  const [recentFiles, setRecentFiles] = useState<FileRecord[]>([]);
  const uploading = useAnyUploading();
  const preflight = usePreflight();

  useEffect(() => {
    const signal = { cancelled: false };
    void listFilesCached({
      page: 1,
      limit: RECENT_LIMIT,
      signal,
      onCached: (data) => setRecentFiles(data),
      onFresh: (data) => setRecentFiles(data),
      onError: (failure) => console.error("Failed to fetch recent files:", failure),
    });
    return () => {
      signal.cancelled = true;
    };
  }, []);

  const onFilesDropped = useCallback((files: File[]) => {
    heldFiles.current = files;
    setPickerOpen(true);
  }, []);

  const onSelect = (patient: Patient) => {
    const files = heldFiles.current;
    if (files.length === 0) return;
    heldFiles.current = [];
    void preflight.check(files, patient).then((sending) => {
      if (sending.length === 0) return;
      void runUploads(sending, patient, (record) =>
        setRecentFiles((recent) => [record, ...recent].slice(0, RECENT_LIMIT)),
      );
    });
  };

  return (
    <div className="flex flex-col gap-6">
      <FileDropArea onFilesDropped={onFilesDropped} disabled={uploading || preflight.busy} />
      <UploadQueuePanel />
      <WatchFoldersSection />
      {recentFiles.length > 0 && (
        <section aria-labelledby="recent-uploads-heading" className="flex flex-col gap-3">
          <h2 id="recent-uploads-heading" className="text-sm font-medium">
            Recent Uploads
          </h2>
          <FileList files={recentFiles} onPatientClick={onPatientClick} />
        </section>
      )}
      <PatientPicker open={pickerOpen} onOpenChange={setPickerOpen} onSelect={onSelect} />
      {preflight.dialogs}
    </div>
  );
}
