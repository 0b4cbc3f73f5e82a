import { useCallback, useEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { Button, DialogDescription, DialogHeader, DialogTitle, ModalDialog } from "../controls";
import type { Patient } from "../service/types";
import {
  displayDicomName,
  filesToSend,
  formatUploadDate,
  inspectFiles,
  mismatchLines,
  type Duplicate,
  type DuplicateChoice,
  type Mismatch,
  type MismatchChoice,
} from "./preflight";

const fullName = (patient: Patient) => `${patient.firstName} ${patient.lastName}`;

// The default button comes last, where the eye ends; in narrow windows the buttons stack, default on top.
function DialogButtons({ children }: { children: ReactNode }) {
  return <div className="flex flex-col-reverse gap-2 sm:flex-row sm:justify-end">{children}</div>;
}

interface QuestionDialogProps {
  open: boolean;
  /** Called when the dialog is closed without an answer (Escape, the overlay, the close button). */
  onCancel: () => void;
  /** The button of the default answer, which has the focus when the dialog opens. */
  defaultAnswer: RefObject<HTMLButtonElement | null>;
  children: ReactNode;
}

// A question about the files about to be sent; closing it counts as Cancel.
function QuestionDialog({ open, onCancel, defaultAnswer, children }: QuestionDialogProps) {
  return (
    <ModalDialog
      open={open}
      onOpenChange={(next) => {
        if (!next) onCancel();
      }}
      className="sm:max-w-lg"
      onOpenAutoFocus={(event) => {
        event.preventDefault();
        defaultAnswer.current?.focus();
      }}
    >
      {children}
    </ModalDialog>
  );
}

interface DuplicatesDialogProps {
  open: boolean;
  patient: Patient;
  duplicates: Duplicate[];
  onChoose: (choice: DuplicateChoice) => void;
}

/** Files the patient already has: skip them (the default), send them again, or send nothing. */
function DuplicatesDialog({ open, patient, duplicates, onChoose }: DuplicatesDialogProps) {
  const skip = useRef<HTMLButtonElement>(null);
  const count = duplicates.length;
  return (
    <QuestionDialog open={open} onCancel={() => onChoose("cancel")} defaultAnswer={skip}>
      <DialogHeader>
        <DialogTitle>Already uploaded</DialogTitle>
        <DialogDescription>
          {fullName(patient)} already has {count === 1 ? "this file" : `these ${count} files`}.
        </DialogDescription>
      </DialogHeader>
      <ul aria-label="Files already uploaded" className="flex max-h-60 flex-col gap-1 overflow-y-auto text-sm">
        {duplicates.map(({ file, uploadedAt }, index) => (
          <li key={index} className="break-words">
            {file.name}, already uploaded {formatUploadDate(uploadedAt)}
          </li>
        ))}
      </ul>
      <DialogButtons>
        <Button type="button" variant="outline" onClick={() => onChoose("cancel")}>
          Cancel
        </Button>
        <Button type="button" variant="outline" onClick={() => onChoose("all")}>
          Upload all
        </Button>
        <Button ref={skip} type="button" variant="accent-pill" onClick={() => onChoose("skip")}>
          Skip duplicates
        </Button>
      </DialogButtons>
    </QuestionDialog>
  );
}

interface MismatchDialogProps {
  open: boolean;
  patient: Patient;
  mismatches: Mismatch[];
  onChoose: (choice: MismatchChoice) => void;
}

/** DICOM files that name another patient: held back (the default) or sent anyway. */
function MismatchDialog({ open, patient, mismatches, onChoose }: MismatchDialogProps) {
  const cancel = useRef<HTMLButtonElement>(null);
  const several = mismatches.length > 1;
  return (
    <QuestionDialog open={open} onCancel={() => onChoose("cancel")} defaultAnswer={cancel}>
      <DialogHeader>
        <DialogTitle>{several ? "DICOM files name another patient" : "DICOM file names another patient"}</DialogTitle>
        <DialogDescription>
          Uploading for {fullName(patient)}
          {patient.externalId ? ` (ID ${patient.externalId})` : ""}, but{" "}
          {several ? "these files name" : "this file names"} someone else. Cancel leaves {several ? "them" : "it"} out;
          any other files still go up.
        </DialogDescription>
      </DialogHeader>
      <ul aria-label="Files naming another patient" className="flex max-h-60 flex-col gap-2 overflow-y-auto text-sm">
        {mismatchLines(mismatches).map(({ title, found, files }, index) => (
          <li key={index} className="flex flex-col">
            <span className="font-medium break-words">{title}</span>
            <span className="text-muted-foreground">
              In the {files > 1 ? "files" : "file"}: {displayDicomName(found.patientName)}
              {found.patientId ? ` · ID ${found.patientId}` : ""}
            </span>
          </li>
        ))}
      </ul>
      <DialogButtons>
        <Button type="button" variant="outline" onClick={() => onChoose("upload")}>
          Upload anyway
        </Button>
        <Button ref={cancel} type="button" variant="accent-pill" onClick={() => onChoose("cancel")}>
          Cancel
        </Button>
      </DialogButtons>
    </QuestionDialog>
  );
}

type Question =
  | { kind: "duplicates"; patient: Patient; duplicates: Duplicate[]; answer: (choice: DuplicateChoice) => void }
  | { kind: "mismatches"; patient: Patient; mismatches: Mismatch[]; answer: (choice: MismatchChoice) => void };

export interface Preflight {
  /**
   * Checks the files for the patient and asks about what it finds; answers the files to send (none when
   * the user cancelled). Checks run one after another, each with its dialogs.
   */
  check: (files: readonly File[], patient: Patient) => Promise<File[]>;
  /** True from the start of a check until its files are known; drop zones take nothing meanwhile. */
  busy: boolean;
  /** The dialogs; render them once, anywhere in the caller's tree. */
  dialogs: ReactNode;
}

/** The checks before an upload run, with their dialogs, for a screen that starts runs. */
export function usePreflight(): Preflight {
  // The last question of each kind stays rendered while its dialog closes, so it can fade out.
  const [duplicatesQuestion, setDuplicatesQuestion] = useState<Extract<Question, { kind: "duplicates" }> | null>(null);
  const [mismatchQuestion, setMismatchQuestion] = useState<Extract<Question, { kind: "mismatches" }> | null>(null);
  const [open, setOpen] = useState<Question["kind"] | null>(null);
  const [busy, setBusy] = useState(false);
  const mounted = useRef(true);
  const cancelQuestion = useRef<(() => void) | null>(null);
  const previous = useRef<Promise<unknown>>(Promise.resolve());

  // A screen that goes away takes its dialogs with it: the question open then is answered Cancel, and a
  // check still running when it would ask sends nothing of what it would have asked about.
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      cancelQuestion.current?.();
    };
  }, []);

  const ask = useCallback(
    <T,>(cancel: T, show: (answer: (choice: T) => void) => void): Promise<T> =>
      new Promise<T>((resolve) => {
        if (!mounted.current) {
          resolve(cancel);
          return;
        }
        let answered = false;
        // A late second answer (a click racing Escape) must not close the question asked after this one.
        const answer = (choice: T) => {
          if (answered) return;
          answered = true;
          cancelQuestion.current = null;
          setOpen(null);
          resolve(choice);
        };
        cancelQuestion.current = () => answer(cancel);
        show(answer);
      }),
    [],
  );

  const check = useCallback(
    (files: readonly File[], patient: Patient): Promise<File[]> => {
      const run = previous.current.then(async () => {
        if (mounted.current) setBusy(true);
        try {
          const findings = await inspectFiles(files, patient);
          return await filesToSend(files, findings, {
            duplicates: (duplicates) =>
              ask<DuplicateChoice>("cancel", (answer) => {
                setDuplicatesQuestion({ kind: "duplicates", patient, duplicates, answer });
                setOpen("duplicates");
              }),
            mismatches: (mismatches) =>
              ask<MismatchChoice>("cancel", (answer) => {
                setMismatchQuestion({ kind: "mismatches", patient, mismatches, answer });
                setOpen("mismatches");
              }),
          });
        } finally {
          if (mounted.current) setBusy(false);
        }
      });
      previous.current = run.catch(() => {});
      return run;
    },
    [ask],
  );

  const dialogs = (
    <>
      {duplicatesQuestion && (
        <DuplicatesDialog
          open={open === "duplicates"}
          patient={duplicatesQuestion.patient}
          duplicates={duplicatesQuestion.duplicates}
          onChoose={duplicatesQuestion.answer}
        />
      )}
      {mismatchQuestion && (
        <MismatchDialog
          open={open === "mismatches"}
          patient={mismatchQuestion.patient}
          mismatches={mismatchQuestion.mismatches}
          onChoose={mismatchQuestion.answer}
        />
      )}
    </>
  );

  return { check, busy, dialogs };
}
