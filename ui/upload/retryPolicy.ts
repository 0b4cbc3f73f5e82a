// Which upload failures are worth another try, and when. Transient: the service could not be reached, the
// connection broke or timed out, or it answered 408, 429, 500, 502, 503 or 504. Everything else (refusals,
// files that changed or went away, bad answers) is final, with its own text.

import type { SendOutcome } from "../host/fetch";
import { ServiceError } from "../service/request";

export const MAX_TRIES = 4;
/** The waits before the second, third and fourth tries. */
const RETRY_DELAYS_MS: readonly number[] = [2000, 8000, 30000];
/** The longest a Retry-After is waited for. */
const MAX_RETRY_AFTER_MS = 5 * 60 * 1000;

const TRANSIENT_STATUSES: ReadonlySet<number> = new Set([408, 429, 500, 502, 503, 504]);

export interface FailureVerdict {
  transient: boolean;
  /** The whole body went out before the connection failed: the service may hold the file already. */
  mayBeStored: boolean;
  /** What the service asked for with Retry-After, in ms, when it gave one. */
  retryAfterMs?: number;
}

/** A Retry-After value (seconds, or an HTTP date) in ms from `now`, capped; undefined when unreadable. */
export function parseRetryAfter(value: string | null | undefined, now = Date.now()): number | undefined {
  if (!value) return undefined;
  const text = value.trim();
  const ms = /^\d+$/.test(text) ? Number(text) * 1000 : Date.parse(text) - now;
  if (!Number.isFinite(ms)) return undefined;
  return Math.min(Math.max(ms, 0), MAX_RETRY_AFTER_MS);
}

export function judgeFailure(failure: unknown, outcome: SendOutcome | null): FailureVerdict {
  if (failure instanceof ServiceError) {
    const retryAfterMs = parseRetryAfter(failure.retryAfter);
    return {
      transient: TRANSIENT_STATUSES.has(failure.status),
      mayBeStored: false,
      ...(retryAfterMs !== undefined ? { retryAfterMs } : {}),
    };
  }
  if (typeof failure === "string" && outcome) return { transient: outcome.transient, mayBeStored: outcome.bodySent };
  return { transient: false, mayBeStored: false };
}

/** How long to wait after try number `tries` failed (1-based), or undefined when no try is left. */
export function retryDelay(tries: number, verdict: FailureVerdict): number | undefined {
  if (!verdict.transient || tries >= MAX_TRIES) return undefined;
  return verdict.retryAfterMs ?? RETRY_DELAYS_MS[Math.min(tries - 1, RETRY_DELAYS_MS.length - 1)];
}
