import { useEffect } from "react";
import { authStore, useAuthStore } from "../session/authStore";
import { rememberEmail, restoreSession } from "../session/session";
import { startUploadWorker } from "../upload/runUploads";
import { startWatchIntake } from "../upload/watchIntake";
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

  useEffect(() => startUploadWorker(), []);
  useEffect(() => startWatchIntake(), []);

  if (isLoading) return <LoadingView />;
  return signedIn ? <MainShell /> : <SignInScreen />;
}
