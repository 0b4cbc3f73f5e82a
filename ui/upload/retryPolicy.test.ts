import type { SendOutcome } from "../host/fetch";
import { ServiceError } from "../service/request";
import { judgeFailure, parseRetryAfter, retryDelay, type FailureVerdict } from "./retryPolicy";

type Case = [string, unknown, SendOutcome | null, FailureVerdict];

describe("which failures are tried again, and when", () => {
  const now = Date.parse("2026-01-01T12:00:00Z");
  const cases: Case[] = [
    [
      "the service busy, with Retry-After",
      new ServiceError("Busy", 503, "7"),
      null,
      { transient: true, mayBeStored: false, retryAfterMs: 7000 },
    ],
    ["too many requests", new ServiceError("Slow down", 429), null, { transient: true, mayBeStored: false }],
    ["a timeout answer", new ServiceError("HTTP 408", 408), null, { transient: true, mayBeStored: false }],
    ...[500, 502, 504].map((status): Case => [
      `HTTP ${status}`,
      new ServiceError("x", status),
      null,
      { transient: true, mayBeStored: false },
    ]),
    ["a refusal", new ServiceError("Patient not found", 404), null, { transient: false, mayBeStored: false }],
    [
      "too large",
      new ServiceError("File exceeds the 25 MB limit", 413),
      null,
      { transient: false, mayBeStored: false },
    ],
    [
      "refused connection",
      "error sending request for url (x)",
      { transient: true, bodySent: false },
      { transient: true, mayBeStored: false },
    ],
    [
      "an answer lost after the whole body",
      "error sending request for url (x)",
      { transient: true, bodySent: true },
      { transient: true, mayBeStored: true },
    ],
    [
      "a certificate problem",
      "error sending request for url (x)",
      { transient: false, bodySent: false },
      { transient: false, mayBeStored: false },
    ],
    ["a changed file", "File changed since it was added", null, { transient: false, mayBeStored: false }],
    ["something else", new TypeError("boom"), null, { transient: false, mayBeStored: false }],
  ];
  it.each(cases)("%s", (_, failure, outcome, verdict) => {
    expect(judgeFailure(failure, outcome)).toEqual(verdict);
  });

  it.each([
    ["120", 120000],
    ["0", 0],
    ["9999", 300000],
    ["Thu, 01 Jan 2026 12:00:30 GMT", 30000],
    ["Thu, 01 Jan 2026 11:00:00 GMT", 0],
    ["soon", undefined],
    [null, undefined],
  ])("Retry-After %s waits %s ms", (value, ms) => {
    expect(parseRetryAfter(value, now)).toBe(ms);
  });

  it("waits 2 s, 8 s and 30 s before the second, third and fourth tries, or as asked, and stops after four", () => {
    const transient = { transient: true, mayBeStored: false };
    expect([1, 2, 3, 4].map((tries) => retryDelay(tries, transient))).toEqual([2000, 8000, 30000, undefined]);
    expect(retryDelay(1, { ...transient, retryAfterMs: 60000 })).toBe(60000);
    expect(retryDelay(1, { transient: false, mayBeStored: false })).toBeUndefined();
  });
});
