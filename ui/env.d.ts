/** The service origin compiled into this build, e.g. "https://app.tarnwick.co". */
declare const __SERVICE_ORIGIN__: string;

/** How a page reaches the host: its key, and where its calls go. */
interface HostBridge {
  key: string;
  commandBase: string;
}

interface Window {
  /** Injected by the host into its own pages only (host/pageScript.ts). */
  __TARNWICK__?: HostBridge;
  /**
   * Set by the host before any script runs: why it loaded this page again after the page's process died or
   * stopped answering ({ reason: "crashed" | "out-of-memory" | "unresponsive" }), null on an ordinary start.
   */
  __tarnwickRecovery?: { reason: string } | null;
}
