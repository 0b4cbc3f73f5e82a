// What the host tells the page without being asked. The host calls one function of the page,
// window.__tarnwickHostEvent(name, detail), for every event; listeners here hear the events by name.

import type { UploadEvent } from "./uploads";

/** Every event the host sends, by name, with what it carries. */
export interface HostEvents {
  /** How queued uploads are going, several at a time, in the order they happened. */
  upload: { events: UploadEvent[] };
}

export type HostEventName = keyof HostEvents;

declare global {
  interface Window {
    __tarnwickHostEvent?: (name: string, detail: unknown) => void;
  }
}

const listeners = new Map<string, Set<(detail: never) => void>>();

function deliver(name: string, detail: unknown): void {
  for (const listener of listeners.get(name) ?? []) {
    try {
      (listener as (detail: unknown) => void)(detail);
    } catch (failure) {
      // One listener's fault must not keep the event from the others.
      console.error(`A listener of the host event "${name}" failed:`, failure);
    }
  }
}

if (typeof window !== "undefined") window.__tarnwickHostEvent = deliver;

/** Calls `listener` with every `name` event from the host; answers the unsubscribe. */
export function onHostEvent<K extends HostEventName>(name: K, listener: (detail: HostEvents[K]) => void): () => void {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(listener);
  return () => void set.delete(listener);
}

/** Delivers an event as the host would (for tests and fakes of the host). */
export function emitHostEvent<K extends HostEventName>(name: K, detail: HostEvents[K]): void {
  deliver(name, detail);
}
