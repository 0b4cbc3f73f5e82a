/** The service origin compiled into this build, e.g. "https://app.tarnwick.co". */
declare const __SERVICE_ORIGIN__: string;

interface Window {
  /** Injected by the host into its own pages only: the per-page bridge key. */
  __TARNWICK__?: { key: string; commandBase: string };
  /**
   * Set by the host before any script runs: why it loaded this page again after the page's process died or
   * stopped answering ({ reason: "crashed" | "out-of-memory" | "unresponsive" }), null on an ordinary start.
   */
  __tarnwickRecovery?: { reason: string } | null;
}
