// Placeholder until the History tab is built; MainShell relies only on this component and its props.
export interface HistoryTabProps {
  /** Opens the patient in the Patients tab. */
  onPatientClick: (id: string, name: string) => void;
}

export function HistoryTab(_props: HistoryTabProps) {
  return <p className="text-sm text-muted-foreground">History</p>;
}
