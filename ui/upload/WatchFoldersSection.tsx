import { useMemo, useState } from "react";
import { FileQuestion, Folder, FolderPlus, X } from "lucide-react";
import { Badge, Button } from "../controls";
import { addWatchFolder, confirmWatchFolder, removeWatchFolder, type FolderWithFiles } from "../host/watchFolders";
import type { WatchFolder, WatchFolderStatus } from "../host/types";
import type { Patient } from "../service/types";
import { displayDicomName } from "./preflight";
import { ExistingFilesDialog } from "./ExistingFilesDialog";
import { PatientPicker } from "./PatientPicker";
import { LeftOutNotice } from "./LeftOutNotice";
import { useUploadRun } from "./uploadRun";
import {
  appWatchIntakeDeps,
  dismissWatchLeftOut,
  ignoreWaiting,
  sendToPatient,
  useWatchStore,
  watchLeftOutNotice,
  watchStore,
  type NeedsPatient,
} from "./watchIntake";

const STATUS_TEXT: Record<WatchFolderStatus, string> = {
  watching: "Watching",
  missing: "Folder not found",
  paused: "Paused: signed out",
};

function foundText(entry: NeedsPatient): string {
  const found = entry.found;
  const several = entry.files.length > 1;
  if (!found || (found.patientName === "" && found.patientId === ""))
    return `No patient named in the ${several ? "files" : "file"}`;
  const name = found.patientName === "" ? "no name" : displayDicomName(found.patientName);
  return `In the ${several ? "files" : "file"}: ${name}${found.patientId === "" ? "" : ` · ID ${found.patientId}`}`;
}

/** What a row is called: the file's name, or, for a series, its modality and how many files it has so far. */
function rowTitle(entry: NeedsPatient): string {
  if (!entry.series) return entry.files[0].file.name;
  const count = entry.files.length;
  return `${entry.series.modality || "DICOM"} series · ${count} ${count === 1 ? "file" : "files"}`;
}

function statusText(folder: WatchFolder): string {
  if (folder.status === "watching" && folder.pollSeconds) return `Checked every ${folder.pollSeconds} s`;
  return STATUS_TEXT[folder.status];
}

/** The folders watched for the signed-in user, and the files from them that wait for a patient. */
export function WatchFoldersSection() {
  const { runUploads } = useUploadRun();
  const intake = useMemo(() => appWatchIntakeDeps(runUploads), [runUploads]);
  const folders = useWatchStore((state) => state.folders);
  const needsPatient = useWatchStore((state) => state.needsPatient);
  const leftOut = useWatchStore((state) => state.leftOut);
  const [choosingFor, setChoosingFor] = useState<NeedsPatient | null>(null);
  const [holdsFiles, setHoldsFiles] = useState<FolderWithFiles | null>(null);

  const show = (added: Pick<WatchFolder, "id" | "name">) => {
    if (watchStore.getState().folders.some((folder) => folder.id === added.id)) return;
    watchStore.setState((state) => ({ folders: [...state.folders, { ...added, status: "watching" }] }));
  };
  const add = () => {
    addWatchFolder()
      .then((added) => {
        if (added?.kind === "added") show(added.folder);
        else if (added) setHoldsFiles(added.existing);
      })
      .catch((failure) => console.warn("The folder could not be watched:", failure));
  };
  const confirm = (takeExisting: boolean) => {
    const asked = holdsFiles;
    setHoldsFiles(null);
    if (!asked) return;
    confirmWatchFolder(asked.token, takeExisting)
      .then(show)
      .catch((failure) => console.warn("The folder could not be watched:", failure));
  };
  const remove = (id: string) => {
    watchStore.setState((state) => ({ folders: state.folders.filter((folder) => folder.id !== id) }));
    removeWatchFolder(id).catch((failure) => console.warn("The folder could not be let go:", failure));
  };
  const onSelect = (patient: Patient) => {
    if (choosingFor) sendToPatient(choosingFor, patient, intake);
    setChoosingFor(null);
  };

  return (
    <>
      <section aria-labelledby="watch-folders-heading" className="flex flex-col gap-2">
        <div className="flex min-h-6 items-center justify-between">
          <h2 id="watch-folders-heading" className="text-sm font-medium">
            Watch folders
          </h2>
          <Button type="button" variant="ghost" size="xs" onClick={add}>
            <FolderPlus aria-hidden="true" />
            Add folder…
          </Button>
        </div>
        {folders.length === 0 ? (
          <p className="text-xs text-muted-foreground">
            Files saved in a watched folder go up by themselves, each to the patient it names.
          </p>
        ) : (
          <ul className="flex flex-col gap-2">
            {folders.map((folder) => (
              <li
                key={folder.id}
                data-watch-status={folder.status}
                className="flex items-center gap-3 rounded-lg border px-3 py-2"
              >
                <Folder aria-hidden="true" className="size-4 shrink-0 text-muted-foreground" />
                <p className="min-w-0 flex-1 truncate text-sm font-medium">{folder.name}</p>
                <Badge
                  variant={folder.status === "watching" ? "secondary" : "outline"}
                  title={
                    folder.pollSeconds
                      ? "This folder sends no word of new files (a network share, or too many folders watched): it is looked at on a timer"
                      : undefined
                  }
                >
                  {statusText(folder)}
                </Badge>
                <Button
                  type="button"
                  variant="ghost"
                  size="xs"
                  aria-label={`Stop watching ${folder.name}`}
                  onClick={() => remove(folder.id)}
                >
                  <X aria-hidden="true" />
                  Stop watching
                </Button>
              </li>
            ))}
          </ul>
        )}
        <LeftOutNotice text={watchLeftOutNotice(leftOut)} onDismiss={dismissWatchLeftOut} />
      </section>
      {needsPatient.length > 0 && (
        <section aria-labelledby="needs-patient-heading" className="flex flex-col gap-2">
          <h2 id="needs-patient-heading" className="text-sm font-medium">
            Needs a patient
          </h2>
          <ul className="flex flex-col gap-2">
            {needsPatient.map((entry) => (
              <li
                key={entry.key}
                data-needs-patient=""
                data-files={entry.files.length}
                className="flex items-center gap-3 rounded-lg border px-3 py-2"
              >
                <FileQuestion aria-hidden="true" className="size-4 shrink-0 text-muted-foreground" />
                <div className="min-w-0 flex-1">
                  <p className="truncate text-sm font-medium">{rowTitle(entry)}</p>
                  <p className="text-xs text-muted-foreground">
                    {foundText(entry)} · {entry.folderName}
                  </p>
                </div>
                <Button type="button" variant="outline" size="xs" onClick={() => setChoosingFor(entry)}>
                  Choose patient…
                </Button>
                <Button
                  type="button"
                  variant="ghost"
                  size="xs"
                  aria-label={`Ignore ${rowTitle(entry)}`}
                  onClick={() => ignoreWaiting(entry, intake)}
                >
                  Ignore
                </Button>
              </li>
            ))}
          </ul>
        </section>
      )}
      <ExistingFilesDialog
        key={holdsFiles?.token ?? ""}
        existing={holdsFiles}
        onChoose={confirm}
        onCancel={() => setHoldsFiles(null)}
      />
      <PatientPicker
        open={choosingFor !== null}
        onOpenChange={(open) => !open && setChoosingFor(null)}
        onSelect={onSelect}
      />
    </>
  );
}
