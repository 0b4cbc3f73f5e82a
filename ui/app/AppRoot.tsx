import { useEffect, useState } from "react";
import { authStore, useAuthStore } from "../session/authStore";
import { appPreferences } from "../settings/preferences";
import { PreferencesDialog } from "../settings/PreferencesDialog";
import { rememberEmail, restoreSession } from "../session/session";
import { appWorkerDeps } from "../upload/runUploads";
import { UploadRunContext } from "../upload/uploadRun";
import { createUploadWorker } from "../upload/uploadWorker";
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

  // Before the worker starts: the host's uploads take the kept settings from the first run on.
  useEffect(() => void appPreferences.start(), []);

  // The one upload worker, made once, started here and handed down; the watch intake queues through it too.
  // The screens that ask it show only once the restore has ended, well after it started.
  const [uploads] = useState(() => createUploadWorker(appWorkerDeps()));
  useEffect(() => uploads.start(), [uploads]);
  useEffect(() => startWatchIntake(appWatchIntakeDeps((...run) => uploads.runUploads(...run))), [uploads]);

  // The preferences belong to the computer, not to a user: they open on every screen, signed in or not.
  return (
    <>
      {isLoading ? (
        <LoadingView />
      ) : (
        <UploadRunContext.Provider value={uploads}>
          {signedIn ? <MainShell /> : <SignInScreen />}
        </UploadRunContext.Provider>
      )}
      <PreferencesDialog />
    </>
  );
}
