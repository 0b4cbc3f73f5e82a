// Placeholder until the Upload tab is built; MainShell relies only on this component and its props.
export interface UploadTabProps {
  /** Opens the patient in the Patients tab. */
  onPatientClick: (id: string, name: string) => void;
}

export function UploadTab(_props: UploadTabProps) {
  return <p className="text-sm text-muted-foreground">Upload</p>;
}
