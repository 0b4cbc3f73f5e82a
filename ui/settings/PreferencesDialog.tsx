import { useEffect, useId, useRef, useState } from "react";
import { ChevronDownIcon } from "lucide-react";
import { Button, DialogDescription, DialogHeader, DialogTitle, FieldLabel, ModalDialog, TextInput } from "../controls";
import { onHostEvent } from "../host/events";
import {
  appPreferences,
  MAX_FILES_AT_ONCE,
  MIN_FILES_AT_ONCE,
  readSpeedLimit,
  speedLimitText,
  type Preferences,
  type PreferencesKeeper,
} from "./preferences";

const FILE_COUNTS = Array.from({ length: MAX_FILES_AT_ONCE - MIN_FILES_AT_ONCE + 1 }, (_, i) => MIN_FILES_AT_ONCE + i);

const failureText = (failure: unknown) =>
  typeof failure === "string" ? failure : failure instanceof Error ? failure.message : String(failure);

interface PreferencesFormProps {
  initial: Preferences;
  onSave: (preferences: Preferences) => Promise<void>;
  onDone: () => void;
}

function PreferencesForm({ initial, onSave, onDone }: PreferencesFormProps) {
  const id = useId();
  const [filesAtOnce, setFilesAtOnce] = useState(initial.filesAtOnce);
  const [limited, setLimited] = useState(initial.uploadLimitMbit !== null);
  const [limitText, setLimitText] = useState(speedLimitText(initial.uploadLimitMbit));
  const [limitError, setLimitError] = useState<string | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const limitField = useRef<HTMLInputElement>(null);
  const turnedOn = useRef(false);

  // Turning the limit on is followed by typing it.
  useEffect(() => {
    if (limited && turnedOn.current) limitField.current?.focus();
    turnedOn.current = false;
  }, [limited]);

  const submit = async () => {
    let uploadLimitMbit: number | null = null;
    if (limited) {
      const reading = readSpeedLimit(limitText);
      if (!reading.ok) {
        setLimitError(reading.error);
        limitField.current?.focus();
        return;
      }
      uploadLimitMbit = reading.mbit;
    }
    setLimitError(null);
    setSaveError(null);
    setSaving(true);
    try {
      await onSave({ filesAtOnce, uploadLimitMbit });
      onDone();
    } catch (failure) {
      // The new settings apply to this run already; the user learns they will not outlive it.
      setSaveError(`The preferences could not be kept for the next start: ${failureText(failure)}`);
      setSaving(false);
    }
  };

  const filesId = `${id}-files`;
  const limitId = `${id}-limit`;
  const limitErrorId = `${id}-limit-error`;
  return (
    <form
      className="flex flex-col gap-5"
      noValidate
      onSubmit={(event) => {
        event.preventDefault();
        void submit();
      }}
    >
      <DialogHeader>
        <DialogTitle>Preferences</DialogTitle>
        <DialogDescription>Kept on this computer for everyone who signs in here.</DialogDescription>
      </DialogHeader>
      <div className="flex flex-col gap-2">
        <FieldLabel htmlFor={filesId}>Files sent at once</FieldLabel>
        {/* Drawn by the page, not the toolkit: a natively drawn list drops the focus ring. */}
        <div className="relative w-24">
          <select
            id={filesId}
            value={filesAtOnce}
            aria-describedby={`${filesId}-hint`}
            onChange={(event) => setFilesAtOnce(Number(event.target.value))}
            className={
              "h-9 w-full appearance-none rounded-lg border border-input bg-background pr-8 pl-3 text-sm outline-none " +
              "transition-[border-color,box-shadow] duration-200 hover:border-base-400 " +
              "focus:border-primary focus:ring-2 focus:ring-primary/20"
            }
          >
            {FILE_COUNTS.map((count) => (
              <option key={count} value={count}>
                {count}
              </option>
            ))}
          </select>
          <ChevronDownIcon
            aria-hidden="true"
            className="pointer-events-none absolute top-1/2 right-2.5 size-4 -translate-y-1/2 text-muted-foreground"
          />
        </div>
        <p id={`${filesId}-hint`} className="text-xs text-muted-foreground">
          More at once suits a link far from the service; 1 sends them one after another.
        </p>
      </div>
      <fieldset className="flex flex-col gap-2">
        <legend className="sr-only">Upload speed</legend>
        <FieldLabel className="font-medium">
          <input
            type="checkbox"
            checked={limited}
            onChange={(event) => {
              turnedOn.current = event.target.checked;
              setLimited(event.target.checked);
              if (!event.target.checked) setLimitError(null);
            }}
            className="size-4 accent-accent-600 focus-visible:ring-2 focus-visible:ring-primary/50"
          />
          Limit upload speed
        </FieldLabel>
        <div className="flex items-center gap-2 pl-6">
          <TextInput
            ref={limitField}
            id={limitId}
            inputMode="decimal"
            autoComplete="off"
            placeholder="10"
            aria-label="Upload speed limit in Mbit/s"
            aria-invalid={limitError !== null}
            aria-describedby={limitError !== null ? limitErrorId : undefined}
            disabled={!limited}
            value={limitText}
            onChange={(event) => {
              setLimitText(event.target.value);
              if (limitError !== null) setLimitError(null);
            }}
            className="w-28"
          />
          <span className="text-sm text-muted-foreground" aria-hidden="true">
            Mbit/s
          </span>
        </div>
        {limitError !== null && (
          <p id={limitErrorId} role="alert" className="pl-6 text-sm text-destructive-text">
            {limitError}
          </p>
        )}
      </fieldset>
      {saveError !== null && (
        <p role="alert" className="text-sm text-destructive-text">
          {saveError}
        </p>
      )}
      <div className="flex flex-col-reverse gap-2 sm:flex-row sm:justify-end">
        <Button type="button" variant="outline" onClick={onDone}>
          Cancel
        </Button>
        <Button type="submit" variant="accent-pill" disabled={saving}>
          Save
        </Button>
      </div>
    </form>
  );
}

/**
 * The Preferences dialog, opened by the host's "open-preferences" (Preferences… in the application menu,
 * Ctrl+,) on any screen. Each opening starts from the preferences kept now.
 */
export function PreferencesDialog({ keeper = appPreferences }: { keeper?: PreferencesKeeper }) {
  const [open, setOpen] = useState(false);
  // The form of the latest opening stays while the dialog fades out.
  const [opening, setOpening] = useState<{ count: number; initial: Preferences } | null>(null);
  const shown = useRef(false);

  useEffect(
    () =>
      onHostEvent("open-preferences", () => {
        if (shown.current) return;
        shown.current = true;
        setOpening((last) => ({ count: (last?.count ?? 0) + 1, initial: keeper.current() }));
        setOpen(true);
      }),
    [keeper],
  );

  const close = () => {
    shown.current = false;
    setOpen(false);
  };
  return (
    <ModalDialog open={open} onOpenChange={(next) => !next && close()} className="sm:max-w-md">
      {opening && (
        <PreferencesForm
          key={opening.count}
          initial={opening.initial}
          onSave={(preferences) => keeper.save(preferences)}
          onDone={close}
        />
      )}
    </ModalDialog>
  );
}
