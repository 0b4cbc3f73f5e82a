// What the page does with the files that appear in watched folders. Each complete file the host offers is
// held to the acceptance rules of a drop, matched to its patient (watchMatching.ts) and queued for them like
// a drop, with no dialog; a file the patient already has (same name and size) is skipped. A file that
// cannot be matched waits in "Needs a patient" until someone chooses its patient or ignores it; the files of
// one DICOM series wait as one row, settled by one choice that also covers the files of the series still
// to come. Whatever is queued or ignored goes into the host's ledger, so it is never offered again, and the
// host keeps the choices made for series.

import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import { dicomFacts, hostFileStandIn, type DicomFacts } from "../host/grants";
import {
  decideWatchedSeries,
  ignoreWatchedFiles,
  listWatchFolders,
  onWatchEvents,
  setWatchSession,
  watchedSeriesDecisions,
} from "../host/watchFolders";
import type { WatchedFile, WatchFolder } from "../host/types";
import { listPatients } from "../service/api";
import type { Patient } from "../service/types";
import { authStore } from "../session/authStore";
import { leftOutNotice, sortFiles, type Intake } from "./acceptance";
import { findDuplicates, instancesFor, mayBeDicom, patientFilesOnService } from "./preflight";
import { noteUid, readInstanceUids } from "./sentInstances";
import { queueItems, uploadStore } from "./uploadStore";
import type { UploadRun } from "./uploadRun";
import { everyPage, matchWatchedFile, type PatientSearch } from "./watchMatching";

/** A file from a watched folder that waits for a patient. */
export interface WaitingFile {
  /** Its key in the host's ledger. */
  key: string;
  file: File;
}

/** A DICOM series: the files of one Study and Series Instance UID. */
export interface SeriesId {
  studyUid: string;
  seriesUid: string;
}

/**
 * One row under "Needs a patient": every waiting file of one DICOM series, or one file that names no series.
 * One choice (a patient, or Ignore) settles the whole row.
 */
export interface NeedsPatient {
  /** "series:<Study UID>/<Series UID>" for a series, "file:<ledger key>" for a lone file. */
  key: string;
  files: WaitingFile[];
  /** The watched folder its first file came from. */
  folderName: string;
  /** What its (first) file's DICOM header says of its patient, if anything. */
  found?: DicomFacts;
  series?: SeriesId & { modality: string };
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

/** A kept decision for a whole series: its patient, or null when it was ignored. */
export interface SeriesDecision extends SeriesId {
  patient: Patient | null;
}

/** The parts a watched-file intake is made of; the app's own by default. */
export interface WatchIntakeDeps {
  search: PatientSearch;
  queue: UploadRun["runUploads"];
  ignore: (keys: readonly string[]) => Promise<void>;
  /** Keeps the decision for a series, so that its later files follow it, across restarts too. */
  decide: (decision: SeriesDecision) => Promise<void>;
  /** The signed-in user's kept decisions. */
  decisions: () => Promise<SeriesDecision[]>;
}

/** The app's intake, over the host's watched folders, the service and the upload run `queue` hands files to. */
export function appWatchIntakeDeps(queue: WatchIntakeDeps["queue"]): WatchIntakeDeps {
  return {
    search: everyPage((page, term) => listPatients({ page, limit: 100, search: term })),
    queue,
    ignore: ignoreWatchedFiles,
    decide: decideWatchedSeries,
    decisions: watchedSeriesDecisions,
  };
}

const seriesKeyOf = (series: SeriesId) => `series:${series.studyUid}/${series.seriesUid}`;

function seriesOf(found: DicomFacts | undefined): (SeriesId & { modality: string }) | undefined {
  if (!found || found.studyUid.trim() === "" || found.seriesUid.trim() === "") return undefined;
  return { studyUid: found.studyUid.trim(), seriesUid: found.seriesUid.trim(), modality: found.modality.trim() };
}

// The decisions for whole series of the signed-in user, by series key. The intake is their one reader and
// the choices below their one writer; the host keeps them.
let decided = new Map<string, Patient | null>();

/** The signed-in user's decisions for series, as the host keeps them (none: nobody, or a new user). */
export function adoptSeriesDecisions(decisions: readonly SeriesDecision[]): void {
  decided = new Map(decisions.map((d) => [seriesKeyOf(d), d.patient]));
}

function ignoreQuietly(deps: WatchIntakeDeps, keys: readonly string[]): void {
  if (keys.length === 0) return;
  deps.ignore(keys).catch((failure) => console.warn("Watched files could not be set aside:", failure));
}

function keepDecision(deps: WatchIntakeDeps, series: SeriesId, patient: Patient | null): void {
  decided.set(seriesKeyOf(series), patient);
  deps
    .decide({ studyUid: series.studyUid, seriesUid: series.seriesUid, patient })
    .catch((failure) => console.warn("The choice for a series could not be kept:", failure));
}

/** Matches and queues one batch of files from watched folders. */
export async function takeWatchedFiles(offered: readonly WatchedFile[], deps: WatchIntakeDeps): Promise<void> {
  const known = new Set(watchStore.getState().needsPatient.flatMap((row) => row.files.map((waiting) => waiting.key)));
  const fresh = offered.filter((offer) => !known.has(offer.key));
  const files = fresh.map((offer) => hostFileStandIn({ ...offer.file, relativePath: offer.relativePath }));
  const offerOf = new Map(files.map((file, i) => [file, fresh[i]]));
  const keyOf = (file: File) => offerOf.get(file)!.key;
  // Files a drop would refuse are refused here too, and for good, and the user is told as after a drop; an
  // export's index is part of the export, not a file of its own, and goes without a word.
  const intake = sortFiles(files);
  const accepted = new Set(intake.accepted);
  ignoreQuietly(deps, files.filter((file) => !accepted.has(file)).map(keyOf));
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
  const toPatient = (patient: Patient, folder: string, folderName: string, file: File) => {
    const group = `${patient.id}\n${folder}`;
    if (!groups.has(group)) groups.set(group, { patient, folderName, files: [] });
    groups.get(group)!.files.push(file);
  };
  const waiting = new Map<string, NeedsPatient>();
  const ignored: string[] = [];
  const waitingSeries = new Set(watchStore.getState().needsPatient.map((row) => row.key));
  for (const file of accepted) {
    const offer = offerOf.get(file)!;
    const found = headers.get(file);
    const series = seriesOf(found);
    const seriesKey = series && seriesKeyOf(series);
    if (seriesKey && decided.has(seriesKey)) {
      const patient = decided.get(seriesKey)!;
      if (patient) toPatient(patient, offer.folder, offer.folderName, file);
      else ignored.push(offer.key);
      continue;
    }
    let match;
    if (seriesKey && (waitingSeries.has(seriesKey) || waiting.has(seriesKey))) {
      // Its series waits already: the slice joins it, whatever its own header would match.
      match = { kind: "unmatched" as const, ...(found ? { found } : {}) };
    } else {
      try {
        const folders = offer.relativePath.split("/").slice(0, -1);
        match = await matchWatchedFile(found ? { dicom: found, folders } : { folders }, search);
      } catch (failure) {
        console.warn("A watched file could not be matched to a patient:", failure);
        match = { kind: "unmatched" as const, ...(found ? { found } : {}) };
      }
    }
    if (match.kind === "patient") {
      toPatient(match.patient, offer.folder, offer.folderName, file);
      continue;
    }
    const rowKey = seriesKey ?? `file:${offer.key}`;
    const row = waiting.get(rowKey);
    if (row) {
      row.files.push({ key: offer.key, file });
    } else {
      waiting.set(rowKey, {
        key: rowKey,
        files: [{ key: offer.key, file }],
        folderName: offer.folderName,
        ...(match.found ? { found: match.found } : {}),
        ...(series ? { series } : {}),
      });
    }
  }
  ignoreQuietly(deps, ignored);
  if (waiting.size > 0) {
    watchStore.setState((state) => {
      const rows = state.needsPatient.map((row) => {
        const more = waiting.get(row.key);
        if (!more) return row;
        waiting.delete(row.key);
        return { ...row, files: [...row.files, ...more.files] };
      });
      return { needsPatient: [...rows, ...waiting.values()] };
    });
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
    ignoreQuietly(deps, [...duplicates].map(keyOf));
    const sending = matched.filter((file) => !duplicates.has(file));
    if (sending.length === 0) continue;
    const keys = new Map(sending.map((file) => [file, keyOf(file)]));
    void deps.queue(sending, patient, () => {}, { source: folderName, keys });
  }
}

function takeRow(entry: NeedsPatient): void {
  watchStore.setState((state) => ({ needsPatient: state.needsPatient.filter((e) => e.key !== entry.key) }));
}

/**
 * Sends what waited for a patient to the one the user chose: every file of the row, and, for a series, the
 * files of it that come later.
 */
export function sendToPatient(entry: NeedsPatient, patient: Patient, deps: WatchIntakeDeps): void {
  takeRow(entry);
  if (entry.series) keepDecision(deps, entry.series, patient);
  void deps.queue(
    entry.files.map((waiting) => waiting.file),
    patient,
    () => {},
    { source: entry.folderName, keys: new Map(entry.files.map((waiting) => [waiting.file, waiting.key])) },
  );
}

/** Sets what waited for a patient aside for good: every file of the row, and the later files of its series. */
export function ignoreWaiting(entry: NeedsPatient, deps: WatchIntakeDeps): void {
  takeRow(entry);
  if (entry.series) keepDecision(deps, entry.series, null);
  ignoreQuietly(
    deps,
    entry.files.map((waiting) => waiting.key),
  );
}

/**
 * Follows the session and the host's watch events: tells the host who is signed in (only their folders are
 * watched), keeps the folder list, and takes the files offered, one batch after another. Answers the stop.
 */
export function startWatchIntake(deps: WatchIntakeDeps): () => void {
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
    adoptSeriesDecisions([]);
    const session = setWatchSession(next);
    // The files offered from now on wait for the user's decisions for series, so none is asked about again.
    batches = batches
      .then(() => session)
      .then(() => (next ? deps.decisions() : []))
      .then((decisions) => {
        if (owner !== next) return;
        adoptSeriesDecisions(decisions);
      })
      .catch((failure) => console.warn("The choices made for series could not be read:", failure));
    session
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
