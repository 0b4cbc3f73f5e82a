import { useEffect, useRef, useState } from "react";
import { Button, DialogDescription, DialogHeader, DialogTitle, ModalDialog } from "../controls";
import type { FolderWithFiles } from "../host/watchFolders";

/** "3", "1,000" or "more than 1,000": what the host counted, as the user reads it. */
export function existingCountText(existing: FolderWithFiles): string {
  return existing.more ? "more than 1,000" : existing.files.toLocaleString("en");
}

// Folders where taking what is there means taking a life's photos and papers, each of which would then wait
// under "Needs a patient": the choice is asked again with the count.
const askAgain = (existing: FolderWithFiles) => existing.more || existing.broad;

interface ExistingFilesDialogProps {
  /** The folder asked about; null when no question is open. */
  existing: FolderWithFiles | null;
  /** The answer: take the files already there too, or only files added from now on. */
  onChoose: (takeExisting: boolean) => void;
  /** Closed without an answer: the folder is not added. */
  onCancel: () => void;
}

/**
 * Asked when a folder to watch holds files already (render it with the question's token as its key, so
 * that each question starts afresh): only files added from now on (the default), or those
 * already there too, confirmed once more with the count for a large folder, the home folder or the root.
 */
export function ExistingFilesDialog({ existing, onChoose, onCancel }: ExistingFilesDialogProps) {
  const [step, setStep] = useState<"choose" | "confirm">("choose");
  const [takeExisting, setTakeExisting] = useState(false);
  const onlyNew = useRef<HTMLInputElement>(null);
  const keepSafe = useRef<HTMLButtonElement>(null);

  // The second question replaces the first inside the open dialog: its safe answer takes the focus.
  useEffect(() => {
    if (step === "confirm") keepSafe.current?.focus();
  }, [step]);

  const shown = existing ?? { token: "", name: "", files: 0, more: false, broad: false };
  const count = existingCountText(shown);
  const files = shown.files === 1 && !shown.more ? "file" : "files";
  const alsoText = `Also the ${count} ${files} already there`;
  const where = shown.broad ? (shown.name === "/" ? "the whole disk" : "your home folder") : `“${shown.name}”`;

  const submit = () => {
    if (!existing) return;
    if (takeExisting && step === "choose" && askAgain(existing)) setStep("confirm");
    else onChoose(takeExisting);
  };

  return (
    <ModalDialog
      open={existing !== null}
      onOpenChange={(open) => !open && onCancel()}
      className="sm:max-w-lg"
      onOpenAutoFocus={(event) => {
        event.preventDefault();
        (step === "confirm" ? keepSafe.current : onlyNew.current)?.focus();
      }}
    >
      {step === "choose" ? (
        <form
          className="flex flex-col gap-4"
          onSubmit={(event) => {
            event.preventDefault();
            submit();
          }}
        >
          <DialogHeader>
            <DialogTitle>Watch “{shown.name}”</DialogTitle>
            <DialogDescription>
              This folder already holds {count} {files}. Which files should go up?
            </DialogDescription>
          </DialogHeader>
          <fieldset className="flex flex-col gap-2 text-sm">
            <legend className="sr-only">Files to take</legend>
            <label className="flex items-center gap-2">
              <input
                ref={onlyNew}
                type="radio"
                name="existing-files"
                checked={!takeExisting}
                onChange={() => setTakeExisting(false)}
              />
              Only files added from now on
            </label>
            <label className="flex items-center gap-2">
              <input type="radio" name="existing-files" checked={takeExisting} onChange={() => setTakeExisting(true)} />
              {alsoText}
            </label>
          </fieldset>
          <div className="flex flex-col-reverse gap-2 sm:flex-row sm:justify-end">
            <Button type="button" variant="outline" onClick={onCancel}>
              Cancel
            </Button>
            <Button type="submit" variant="accent-pill">
              Watch folder
            </Button>
          </div>
        </form>
      ) : (
        <>
          <DialogHeader>
            <DialogTitle>
              Take {count} {files}?
            </DialogTitle>
            <DialogDescription>
              {count.charAt(0).toUpperCase() + count.slice(1)} {files} are already in {where}. Every one that names no
              patient will wait under “Needs a patient”.
            </DialogDescription>
          </DialogHeader>
          <div className="flex flex-col-reverse gap-2 sm:flex-row sm:justify-end">
            <Button type="button" variant="outline" onClick={() => onChoose(true)}>
              {alsoText}
            </Button>
            <Button ref={keepSafe} type="button" variant="accent-pill" onClick={() => onChoose(false)}>
              Only files added from now on
            </Button>
          </div>
        </>
      )}
    </ModalDialog>
  );
}
