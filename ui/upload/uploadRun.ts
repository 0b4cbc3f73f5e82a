// The app's upload worker as the screens reach it: the app root makes the worker, starts it and hands it down
// in UploadRunContext; a screen asks it through useUploadRun(), never through a module of its own.

import { createContext, useContext } from "react";
import type { UploadWorker } from "./uploadWorker";

/** What the screens ask of the upload worker. */
export type UploadRun = Pick<
  UploadWorker,
  "runUploads" | "resumeUploads" | "retryUploads" | "discardInterrupted" | "canRetry" | "pauseUploads"
>;

function notStarted(): never {
  throw new Error("The upload worker has not been started");
}

// Before the app root has started its worker (its first render) and in a tree without one: nothing can be
// sent and no row offers a retry.
const NO_RUN: UploadRun = {
  runUploads: notStarted,
  resumeUploads: notStarted,
  retryUploads: notStarted,
  discardInterrupted: notStarted,
  pauseUploads: notStarted,
  canRetry: () => false,
};

export const UploadRunContext = createContext<UploadRun | undefined>(undefined);

export function useUploadRun(): UploadRun {
  return useContext(UploadRunContext) ?? NO_RUN;
}
