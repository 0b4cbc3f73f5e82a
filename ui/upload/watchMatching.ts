// Which patient a file from a watched folder belongs to, found without asking anyone. A DICOM file names its
// patient in its header; any other file may lie in a folder named after the patient. Only an answer that
// leaves no doubt counts: anything else waits for a person to choose ("Needs a patient").

import type { DicomFacts } from "../host/grants";
import type { Patient } from "../service/types";
import { patientMatches } from "./preflight";

/**
 * The service's answer to a patient search for a term. The service promises nothing about what a term
 * matches: names, IDs, or names only.
 */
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

/**
 * The family name a DICOM person name is searched by, as a person would type it into the picker: the
 * alphabetic group's ("SMITH^ANNA" gives "SMITH"), or another group's when the alphabetic one is empty.
 */
export function familyName(found: DicomFacts): string {
  const { alphabetic, ideographic, phonetic } = found.nameGroups;
  for (const group of [alphabetic, ideographic, phonetic]) {
    const family = group.split("^")[0].trim();
    if (family !== "") return family;
  }
  return "";
}

/** Every patient of the answers, once, in the order first found. */
function union(answers: readonly Patient[][]): Patient[] {
  const seen = new Map<string, Patient>();
  for (const patient of answers.flat()) if (!seen.has(patient.id)) seen.set(patient.id, patient);
  return [...seen.values()];
}

/**
 * The patient a watched file is matched to, asking the search only what the service contract lets it rely
 * on: the file's family name (which any patient search finds, as the picker uses it) and its Patient ID
 * (which a service may find, but need not), taking the union of both answers.
 * - A DICOM file with a Patient ID matches the one patient of that union whose externalId is the ID
 *   (trimmed, any case) and whose name passes the name rule of the checks before upload.
 * - A DICOM file without a usable ID matches the one patient found by its name who passes the name rule.
 * - Any other file: the one patient a folder on its path is named exactly after, by externalId or full
 *   name, the folder nearest the file first.
 * Anything else (an ID naming a patient with another name, several patients, a name found only in part)
 * leaves it unmatched: a search hit is never taken for a match by itself.
 */
export async function matchWatchedFile(facts: WatchedFileFacts, search: PatientSearch): Promise<WatchMatch> {
  const { dicom } = facts;
  if (dicom) {
    const unmatched: WatchMatch = { kind: "unmatched", found: dicom };
    const id = dicom.patientId.trim();
    const family = familyName(dicom);
    const terms = [...new Set([family, id].filter((term) => term !== ""))];
    if (terms.length === 0) return unmatched;
    const found = union(await Promise.all(terms.map((term) => search(term))));
    const matches = found.filter(
      (patient) => (id === "" || sameId(id, patient.externalId)) && patientMatches(dicom, patient),
    );
    return matches.length === 1 ? { kind: "patient", patient: matches[0] } : unmatched;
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

/** One page of the service's patient listing for a term (its `listPatients`). */
export type PatientPage = (
  page: number,
  term: string,
) => Promise<{ data: Patient[]; pagination: { totalPages: number } }>;

/**
 * A search that reads every page of the listing for a term: a patient on the third page of "SMITH" is as
 * much that patient as one on the first, and the rule above needs every candidate to tell that one is alone.
 */
export function everyPage(listPage: PatientPage): PatientSearch {
  return async (term) => {
    const found: Patient[] = [];
    for (let page = 1; ; page++) {
      const listing = await listPage(page, term);
      found.push(...listing.data);
      // An empty page ends it too, whatever the count of pages says.
      if (listing.data.length === 0 || page >= listing.pagination.totalPages) return found;
    }
  };
}
