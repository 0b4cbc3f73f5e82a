// The app's upload worker: made from the real host, service and session by the app root, which starts it,
// and reached by the screens through the functions below.

import { pageRecovery } from "../app/recovery";
import { clearFileCache } from "../cache/listingCache";
import { cancelUploads, onUploadEvents, sendUploads, uploadResponse } from "../host/uploads";
import { listFiles, uploadJob } from "../service/api";
import { readApiAnswer } from "../service/request";
import type { FileRecord, Patient } from "../service/types";
import { authStore } from "../session/authStore";
import { networkAvailable, onNetworkChange } from "./network";
import { hostQueuePersistence } from "./queuePersistence";
import { announceRunEnd } from "./runSummary";
import { instanceKeeper, knownInstances, knownUid, readInstanceUids, sentInstances } from "./sentInstances";
import {
  createUploadWorker,
  type UploadStep,
  type UploadWorker,
  type UploadWorkerDeps,
  type WatchOrigin,
} from "./uploadWorker";
import { uploadStore, type QueueItem } from "./uploadStore";

export { SIGNED_OUT_TEXT, type UploadStep } from "./uploadWorker";

/** The signed-in user as a queue row's owner. */
export function currentOwner(): string | undefined {
  return authStore.getState().user?.email?.toLowerCase() || undefined;
}

/** What the app's worker is made of: the real host, service, session and network. */
export function appWorkerDeps(): UploadWorkerDeps {
  const keeper = instanceKeeper();
  const store = uploadStore;
  return {
    instances: {
      stored: (item, record) => keeper.stored(item.patientId, item.file, item.size ?? item.file.size, record),
      identify: async (patientId, files, records) => {
        // Rows back after a restart were never read in this run; their files are still granted.
        await readInstanceUids(files);
        const uids = [...new Set(files.flatMap((file) => knownUid(file) ?? []))];
        return knownInstances(
          await sentInstances(
            patientId,
            uids,
            records.map((record) => record.id),
          ),
        );
      },
    },
    store,
    persistence: hostQueuePersistence(),
    host: {
      send: sendUploads,
      cancel: cancelUploads,
      onEvents: onUploadEvents,
      response: (event) => uploadResponse(event.response),
    },
    service: {
      uploadJob,
      readRecord: (response) => readApiAnswer<FileRecord>(response),
      listFiles: (query) => listFiles(query),
    },
    session: {
      token: () => authStore.getState().token,
      owner: currentOwner,
      // The provisional user of a silent sign-in has no id yet: its rows wait until the service confirmed it.
      confirmed: () => authStore.getState().token !== null && Boolean(authStore.getState().user?.id),
      subscribe: (listener) => authStore.subscribe(listener),
    },
    network: { available: networkAvailable, onChange: onNetworkChange },
    afterRun: async (ids) => {
      try {
        await clearFileCache();
      } catch {
        // Lists then show a stale page until their next fresh answer; nothing to tell the user.
      }
      await announceRunEnd(store, ids);
    },
    recovery: () => pageRecovery()?.reason,
  };
}

let appWorker: UploadWorker | null = null;

/** Makes the app's worker and starts it; answers the stop. Called once, by the app root. */
export function startUploadWorker(deps: UploadWorkerDeps = appWorkerDeps()): () => void {
  const worker = createUploadWorker(deps);
  const stop = worker.start();
  appWorker = worker;
  return () => {
    stop();
    if (appWorker === worker) appWorker = null;
  };
}

function worker(): UploadWorker {
  if (!appWorker) throw new Error("The upload worker has not been started");
  return appWorker;
}

export function runUploads(
  files: readonly File[],
  patient: Patient,
  onUploaded: UploadStep,
  origin?: WatchOrigin,
): Promise<void> {
  return worker().runUploads(files, patient, onUploaded, origin);
}

export function resumeUploads(onUploaded?: UploadStep): Promise<void> {
  return worker().resumeUploads(onUploaded);
}

export function retryUploads(ids: readonly string[]): Promise<void> {
  return worker().retryUploads(ids);
}

export function discardInterrupted(): void {
  worker().discardInterrupted();
}

export function canRetry(item: QueueItem): boolean {
  return appWorker?.canRetry(item) ?? false;
}
