// Whether the desktop says the network is there: the host's "network" state (host/events.ts), which it
// gives at start and updates at every change.

import { hostState, onHostEvent } from "../host/events";

export function networkAvailable(): boolean {
  return hostState("network").available;
}

/** Calls `listener` when the network comes or goes; answers the unsubscribe. */
export function onNetworkChange(listener: (available: boolean) => void): () => void {
  return onHostEvent("network", ({ available }) => listener(available));
}
