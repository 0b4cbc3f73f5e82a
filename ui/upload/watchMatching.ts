// Which patient a file from a watched folder belongs to, found without asking anyone. A DICOM file names its
// patient in its header; any other file may lie in a folder named after the patient. Only an answer that
// leaves no doubt counts: anything else waits for a person to choose ("Needs a patient").

import type { DicomFacts } from "../host/grants";
import type { Patient } from "../service/types";
import { patientMatches } from "./preflight";

/** The service's patients whose names or ids contain the term (its patient search). */
export type PatientSearch = (term: string) => Promise<Patient[]>;

export type WatchMatch =
  | { kind: "patient"; patient: Patient }
  /** `found`: what the file's header says, when it is a DICOM file that names someone. */
  | { kind: "unmatched"; found?: DicomFacts };

/** What is known of a watched file: its DICOM header's patient, and the folders it lies in below the watched one. */
export interface WatchedFileFacts {
  dicom?: DicomFacts;
  /** Folder names from the watched folder down to the file's own ("2025-03", "TW-10148"). */
  folders: readonly string[];
}

const fullName = (patient: Patient) => `${patient.firstName} ${patient.lastName}`;
const sameId = (a: string, b: string | null | undefined) => a.trim().toLowerCase() === (b ?? "").trim().toLowerCase();

/** The family name of a DICOM person name's alphabetic group ("SMITH^ANNA" gives "SMITH"); empty when none. */
function familyName(found: DicomFacts): string {
  return found.nameGroups.alphabetic.split("^")[0].trim();
}

/**
 * The patient a watched file is matched to:
 * - a DICOM file with a Patient ID: the one patient whose externalId is that ID (trimmed, any case), and
 *   only if the file's Patient's Name also matches that patient (the name rule of the checks before upload);
 * - a DICOM file without a usable ID: the one patient of the service whose name matches the file's
 *   (searched by family name, then held to the name rule);
 * - any other file: the one patient a folder on its path is named exactly after, by externalId or full
 *   name, the folder nearest the file first.
 * Any other outcome (an ID naming a patient with another name, several patients, none) leaves it unmatched.
 */
export async function matchWatchedFile(facts: WatchedFileFacts, search: PatientSearch): Promise<WatchMatch> {
  const { dicom } = facts;
  if (dicom) {
    const unmatched: WatchMatch = { kind: "unmatched", found: dicom };
    if (dicom.patientId.trim() !== "") {
      const byId = (await search(dicom.patientId.trim())).filter((patient) =>
        sameId(dicom.patientId, patient.externalId),
      );
      return byId.length === 1 && patientMatches(dicom, byId[0]) ? { kind: "patient", patient: byId[0] } : unmatched;
    }
    const family = familyName(dicom);
    if (family === "") return unmatched;
    const byName = (await search(family)).filter((patient) => patientMatches(dicom, patient));
    return byName.length === 1 ? { kind: "patient", patient: byName[0] } : unmatched;
  }
  for (const folder of [...facts.folders].reverse()) {
    const name = folder.trim();
    if (name === "") continue;
    const named = (await search(name)).filter(
      (patient) => (patient.externalId ?? "") === name || fullName(patient) === name,
    );
    if (named.length === 1) return { kind: "patient", patient: named[0] };
  }
  return { kind: "unmatched" };
}
