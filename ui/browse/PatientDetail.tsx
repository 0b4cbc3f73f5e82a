import { useEffect, useId, useRef } from "react";
import { ArrowLeft } from "lucide-react";
import { Button } from "../controls";
import type { FileRecord, Patient } from "../service/types";
import { FileDropArea } from "../upload/FileDropArea";
import { UploadQueuePanel } from "../upload/UploadQueuePanel";
import { useAnyUploading } from "../upload/uploadStore";
import { FileList } from "./FileList";
import { ListPlaceholder } from "./ListPlaceholder";

export interface PatientDetailProps {
  patient: Patient;
  files: FileRecord[];
  loadingFiles: boolean;
  /** While files dropped here are being checked, the strip takes no more. */
  checking?: boolean;
  onBack: () => void;
  onFilesDropped: (files: File[]) => void;
}

/** One patient: heading, a drop strip that uploads straight to them, the shared queue and their files. */
export function PatientDetail({
  patient,
  files,
  loadingFiles,
  checking = false,
  onBack,
  onFilesDropped,
}: PatientDetailProps) {
  // The queue is shared, so a run started on the Upload tab also keeps this strip closed.
  const uploading = useAnyUploading();
  const headingId = useId();
  // What opened the patient (a row, a file's patient link) is gone from the screen; the keyboard carries on
  // from Back, and the section's name tells a screen reader whose page this is.
  const back = useRef<HTMLButtonElement>(null);
  useEffect(() => back.current?.focus(), []);
  return (
    <section aria-labelledby={headingId} className="flex flex-col gap-4">
      <div className="flex items-center gap-3">
        <Button ref={back} variant="ghost" size="sm" onClick={onBack}>
          <ArrowLeft aria-hidden="true" />
          Back
        </Button>
        <div className="min-w-0">
          <h2 id={headingId} className="truncate text-base font-medium">
            {patient.firstName} {patient.lastName}
          </h2>
          {patient.externalId && <p className="text-xs text-muted-foreground">ID: {patient.externalId}</p>}
        </div>
      </div>
      <FileDropArea variant="strip" onFilesDropped={onFilesDropped} disabled={uploading || checking} />
      <UploadQueuePanel headingLevel={3} />
      {loadingFiles ? <ListPlaceholder list="patient-files" /> : <FileList files={files} headingLevel={3} />}
    </section>
  );
}
