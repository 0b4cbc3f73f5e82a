/** The service origin compiled into this build, e.g. "https://app.tarnwick.co". */
declare const __SERVICE_ORIGIN__: string;

interface Window {
  /** Injected by the host into its own pages only: the per-page bridge key. */
  __TARNWICK__?: { key: string; commandBase: string };
}
