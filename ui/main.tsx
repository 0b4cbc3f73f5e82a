import { createRoot } from "react-dom/client";
import "./styles.css";
import { ErrorBoundary } from "./app/ErrorBoundary";
import { AppRoot } from "./app/AppRoot";
import { announceRecovery } from "./app/recovery";

announceRecovery();

// No StrictMode: its doubled effects in development would start, cancel and restart the session restore, and a
// cancelled restore still ends the loading view, so the sign-in screen would flash before the restored shell.
createRoot(document.getElementById("root")!).render(
  <ErrorBoundary>
    <AppRoot />
  </ErrorBoundary>,
);
