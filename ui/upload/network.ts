// Whether the desktop says the network is there. The host follows the system's network monitor and tells
// the page at start (window.__tarnwickNetworkAvailable) and at every change (a "tarnwick-network" event).

export const NETWORK_EVENT = "tarnwick-network";

declare global {
  interface Window {
    __tarnwickNetworkAvailable?: boolean;
  }
}

export function networkAvailable(): boolean {
  return typeof window === "undefined" || window.__tarnwickNetworkAvailable !== false;
}

/** Calls `listener` when the network comes or goes; answers the unsubscribe. */
export function onNetworkChange(listener: (available: boolean) => void): () => void {
  const handle = () => listener(networkAvailable());
  window.addEventListener(NETWORK_EVENT, handle);
  return () => window.removeEventListener(NETWORK_EVENT, handle);
}
