// What the page does with the files that appear in watched folders. Each complete file the host offers is
// held to the acceptance rules of a drop, matched to its patient (watchMatching.ts) and queued for them like
// a drop, with no dialog; a file the patient already has (same name and size) is skipped. A file that
// cannot be matched waits in "Needs a patient" until someone chooses its patient or ignores it. Whatever is
// queued or ignored goes into the host's ledger, so it is never offered again.

import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import { dicomFacts, hostFileStandIn, type DicomFacts } from "../host/grants";
import {
  ignoreWatchedFiles,
  listWatchFolders,
  onWatchEvents,
  setWatchSession,
  type WatchedFile,
  type WatchFolder,
} from "../host/watchFolders";
import { listPatients } from "../service/api";
import type { Patient } from "../service/types";
import { authStore } from "../session/authStore";
import { leftOutNotice, sortFiles, type Intake } from "./acceptance";
import { findDuplicates, instancesFor, mayBeDicom, patientFilesOnService } from "./preflight";
import { noteUid, readInstanceUids } from "./sentInstances";
import { runUploads } from "./runUploads";
import { queueItems, uploadStore } from "./uploadStore";
import { matchWatchedFile, type PatientSearch } from "./watchMatching";

/** A watched file that could not be matched to a patient. */
export interface NeedsPatient {
  key: string;
  file: File;
  folderName: string;
  /** What its DICOM header says of its patient, if anything. */
  found?: DicomFacts;
}

export interface WatchState {
  /** The signed-in user's watched folders. */
  folders: WatchFolder[];
  needsPatient: NeedsPatient[];
  /** Files found in watched folders that will not be sent, and why, since the user last dismissed them. */
  leftOut: Array<Intake["leftOut"][number] & { folderName: string }>;
}

export const watchStore = createStore<WatchState>()(() => ({ folders: [], needsPatient: [], leftOut: [] }));

/** What the watch folders' notice says of the files left out, or null when there are none. */
export function watchLeftOutNotice(leftOut: WatchState["leftOut"]): string | null {
  const text = leftOutNotice({ accepted: [], leftOut, indexes: [] });
  if (text === null) return null;
  const folders = [...new Set(leftOut.map((entry) => entry.folderName))];
  return `From ${folders.length === 1 ? folders[0] : "watched folders"}: ${text}`;
}

export function dismissWatchLeftOut(): void {
  watchStore.setState({ leftOut: [] });
}

export function useWatchStore<T>(selector: (state: WatchState) => T): T {
  return useStore(watchStore, selector);
}

/** The parts a watched-file intake is made of; the app's own by default. */
export interface WatchIntakeDeps {
  search: PatientSearch;
  queue: typeof runUploads;
  ignore: (keys: readonly string[]) => Promise<void>;
}

// Pages of a patient search read at most: a term that many patients share matches no single one anyway.
const SEARCH_PAGES = 5;

async function searchAllPages(term: string): Promise<Patient[]> {
  const found: Patient[] = [];
  for (let page = 1; page <= SEARCH_PAGES; page++) {
    const listing = await listPatients({ page, limit: 100, search: term });
    found.push(...listing.data);
    if (page >= listing.pagination.totalPages) break;
  }
  return found;
}

const appDeps: WatchIntakeDeps = { search: searchAllPages, queue: runUploads, ignore: ignoreWatchedFiles };

function ignoreQuietly(deps: WatchIntakeDeps, keys: readonly string[]): void {
  if (keys.length === 0) return;
  deps.ignore(keys).catch((failure) => console.warn("Watched files could not be set aside:", failure));
}

/** Matches and queues one batch of files from watched folders. */
export async function takeWatchedFiles(
  offered: readonly WatchedFile[],
  deps: WatchIntakeDeps = appDeps,
): Promise<void> {
  const known = new Set(watchStore.getState().needsPatient.map((entry) => entry.key));
  const fresh = offered.filter((offer) => !known.has(offer.key));
  const files = fresh.map((offer) => hostFileStandIn({ ...offer.file, relativePath: offer.relativePath }));
  const offerOf = new Map(files.map((file, i) => [file, fresh[i]]));
  // Files a drop would refuse are refused here too, and for good, and the user is told as after a drop; an
  // export's index is part of the export, not a file of its own, and goes without a word.
  const intake = sortFiles(files);
  const accepted = new Set(intake.accepted);
  ignoreQuietly(
    deps,
    files.filter((file) => !accepted.has(file)).map((file) => offerOf.get(file)!.key),
  );
  if (intake.leftOut.length > 0) {
    const told = intake.leftOut.map((entry) => ({ ...entry, folderName: offerOf.get(entry.file)!.folderName }));
    watchStore.setState((state) => ({ leftOut: [...state.leftOut, ...told] }));
  }
  const candidates = [...accepted].filter(mayBeDicom);
  const headers = new Map<File, DicomFacts>();
  try {
    (await dicomFacts(candidates)).forEach((answer, i) => {
      noteUid(candidates[i], answer.kind === "dicom" ? answer.sopInstanceUid : null);
      if (answer.kind === "dicom") headers.set(candidates[i], answer);
    });
  } catch (failure) {
    // Without the host's reading the files are matched by their folders, or wait for a person.
    console.warn("The DICOM headers of watched files could not be read:", failure);
  }

  // One search per term for the whole batch: a CT series names the same patient in every slice.
  const searches = new Map<string, Promise<Patient[]>>();
  const search: PatientSearch = (term) => {
    if (!searches.has(term)) searches.set(term, deps.search(term));
    return searches.get(term)!;
  };
  const groups = new Map<string, { patient: Patient; folderName: string; files: File[] }>();
  const waiting: NeedsPatient[] = [];
  for (const file of accepted) {
    const offer = offerOf.get(file)!;
    const found = headers.get(file);
    const folders = offer.relativePath.split("/").slice(0, -1);
    let match;
    try {
      match = await matchWatchedFile(found ? { dicom: found, folders } : { folders }, search);
    } catch (failure) {
      console.warn("A watched file could not be matched to a patient:", failure);
      match = { kind: "unmatched" as const, ...(found ? { found } : {}) };
    }
    if (match.kind === "unmatched") {
      waiting.push({
        key: offer.key,
        file,
        folderName: offer.folderName,
        ...(match.found ? { found: match.found } : {}),
      });
      continue;
    }
    const group = `${match.patient.id}\n${offer.folder}`;
    if (!groups.has(group)) groups.set(group, { patient: match.patient, folderName: offer.folderName, files: [] });
    groups.get(group)!.files.push(file);
  }
  if (waiting.length > 0) {
    watchStore.setState((state) => ({ needsPatient: [...state.needsPatient, ...waiting] }));
  }
  for (const { patient, folderName, files: matched } of groups.values()) {
    const [stored] = await Promise.all([patientFilesOnService(patient.id), readInstanceUids(matched)]);
    const known = await instancesFor(matched, stored ?? [], patient.id);
    const duplicates = new Set(
      findDuplicates(matched, stored ?? [], queueItems(uploadStore.getState()), patient.id, known).map((d) => d.file),
    );
    for (const file of duplicates) {
      console.info(
        `Watched file skipped: ${file.name} (${folderName}) is already on ${patient.firstName} ${patient.lastName}`,
      );
    }
    ignoreQuietly(
      deps,
      [...duplicates].map((file) => offerOf.get(file)!.key),
    );
    const sending = matched.filter((file) => !duplicates.has(file));
    if (sending.length === 0) continue;
    const keys = new Map(sending.map((file) => [file, offerOf.get(file)!.key]));
    void deps.queue(sending, patient, () => {}, { source: folderName, keys });
  }
}

/** Sends a file that waited for a patient to the one the user chose. */
export function sendToPatient(entry: NeedsPatient, patient: Patient, deps: WatchIntakeDeps = appDeps): void {
  watchStore.setState((state) => ({ needsPatient: state.needsPatient.filter((e) => e.key !== entry.key) }));
  void deps.queue([entry.file], patient, () => {}, {
    source: entry.folderName,
    keys: new Map([[entry.file, entry.key]]),
  });
}

/** Sets a file that waited for a patient aside for good. */
export function ignoreWaiting(entry: NeedsPatient, deps: WatchIntakeDeps = appDeps): void {
  watchStore.setState((state) => ({ needsPatient: state.needsPatient.filter((e) => e.key !== entry.key) }));
  ignoreQuietly(deps, [entry.key]);
}

/**
 * Follows the session and the host's watch events: tells the host who is signed in (only their folders are
 * watched), keeps the folder list, and takes the files offered, one batch after another. Answers the stop.
 */
export function startWatchIntake(deps: WatchIntakeDeps = appDeps): () => void {
  let owner: string | null = null;
  let batches: Promise<void> = Promise.resolve();
  const confirmedOwner = () => {
    const { token, user } = authStore.getState();
    return token !== null && user?.id ? user.email.toLowerCase() : null;
  };
  const follow = () => {
    const next = confirmedOwner();
    if (next === owner) return;
    owner = next;
    // Whatever waited belongs to the user who was signed in: it comes back, offered again, when they are.
    watchStore.setState({ folders: [], needsPatient: [], leftOut: [] });
    setWatchSession(next)
      .then(() => (next ? listWatchFolders() : []))
      .then((folders) => {
        if (owner === next) watchStore.setState({ folders });
      })
      .catch((failure) => console.warn("Watched folders are not available:", failure));
  };
  const stopEvents = onWatchEvents((event) => {
    if (event.folders) watchStore.setState({ folders: event.folders });
    const offered = event.files;
    if (!offered || offered.length === 0 || owner === null) return;
    batches = batches
      .then(() => takeWatchedFiles(offered, deps))
      .catch((failure) => console.warn("Watched files could not be taken:", failure));
  });
  const stopSession = authStore.subscribe(follow);
  follow();
  return () => {
    stopEvents();
    stopSession();
  };
}
