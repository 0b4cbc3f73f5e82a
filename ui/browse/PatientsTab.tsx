// Placeholder until the Patients tab is built; MainShell relies only on this component and its props.
export interface PatientsTabProps {
  /** A pending request to open this patient, or null. */
  autoSelectPatient: { id: string; name: string } | null;
  /** Called as soon as the request has been taken, so a later visit does not open the patient again. */
  onAutoSelectHandled: () => void;
}

export function PatientsTab(_props: PatientsTabProps) {
  return <p className="text-sm text-muted-foreground">Patients</p>;
}
