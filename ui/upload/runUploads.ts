// The app's upload worker: made from the real host, service and session by the app root, which starts it and
// hands it down to the screens (uploadRun.ts).

import { pageRecovery } from "../app/recovery";
import { clearFileCache } from "../cache/listingCache";
import { cancelUploads, onUploadEvents, pauseUploads, sendUploads, uploadResponse } from "../host/uploads";
import { listFiles, uploadJob } from "../service/api";
import { readApiAnswer } from "../service/request";
import type { FileRecord } from "../service/types";
import { authStore } from "../session/authStore";
import { networkAvailable, onNetworkChange } from "./network";
import { hostQueuePersistence } from "./queuePersistence";
import { announceRunEnd } from "./runSummary";
import { instanceKeeper, knownInstances, knownUid, readInstanceUids, sentInstances } from "./sentInstances";
import { createUploadWorker, type UploadWorker, type UploadWorkerDeps } from "./uploadWorker";
import { uploadStore } from "./uploadStore";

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
      pause: pauseUploads,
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

/** The app's worker, made and started; answers it with its stop. Called once, by the app root. */
export function startUploadWorker(deps: UploadWorkerDeps = appWorkerDeps()): {
  worker: UploadWorker;
  stop: () => void;
} {
  const worker = createUploadWorker(deps);
  return { worker, stop: worker.start() };
}
