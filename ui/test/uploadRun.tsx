// A started upload worker for a component test, handed down to what the test renders as the app root hands
// the app's worker down.

import type { ReactNode } from "react";
import { startUploadWorker } from "../upload/runUploads";
import { UploadRunContext } from "../upload/uploadRun";
import type { UploadWorker, UploadWorkerDeps } from "../upload/uploadWorker";

export interface TestUploads {
  worker: UploadWorker;
  stop: () => void;
  /** For render's `wrapper`: the worker handed down. */
  wrapper: (props: { children: ReactNode }) => ReactNode;
}

/** Makes and starts a worker over `deps` (the app's own by default). */
export function startTestUploads(deps?: UploadWorkerDeps): TestUploads {
  const { worker, stop } = startUploadWorker(deps);
  const wrapper = ({ children }: { children: ReactNode }) => (
    <UploadRunContext.Provider value={worker}>{children}</UploadRunContext.Provider>
  );
  return { worker, stop, wrapper };
}
