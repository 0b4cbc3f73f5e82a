import { useEffect, useState } from "react";
import { authStore, useAuthStore } from "../session/authStore";
import { rememberEmail, restoreSession } from "../session/session";
import { startUploadWorker } from "../upload/runUploads";
import { UploadRunContext, type UploadRun } from "../upload/uploadRun";
import { appWatchIntakeDeps, startWatchIntake } from "../upload/watchIntake";
import { LoadingView } from "./LoadingView";
import { MainShell } from "./MainShell";
import { SignInScreen } from "./SignInScreen";

/** The top of the interface: restores the last session, then shows the loading view, the sign-in or the shell. */
export function AppRoot() {
  const isLoading = useAuthStore((state) => state.isLoading);
  const signedIn = useAuthStore((state) => state.token !== null);

  // Subscribed to the record itself rather than keyed on a rendered value, so that every change of the token
  // counts, even two within one render.
  useEffect(
    () =>
      authStore.subscribe((state, previous) => {
        if (state.token !== null && state.token !== previous.token) void rememberEmail();
      }),
    [],
  );

  useEffect(() => {
    const restore = restoreSession();
    return () => restore.cancel();
  }, []);

  // The one upload worker, started here and handed down; the watch intake queues through it too.
  const [uploads, setUploads] = useState<UploadRun | undefined>();
  useEffect(() => {
    const { worker, stop } = startUploadWorker();
    setUploads(worker);
    const stopIntake = startWatchIntake(appWatchIntakeDeps(worker.runUploads));
    return () => {
      stop();
      stopIntake();
    };
  }, []);

  if (isLoading) return <LoadingView />;
  return (
    <UploadRunContext.Provider value={uploads}>{signedIn ? <MainShell /> : <SignInScreen />}</UploadRunContext.Provider>
  );
}
