import fc from "fast-check";
import { authStore, initialAuthState } from "../session/authStore";
import { fakeHost } from "../test/fakeHost";
import { apiRequest } from "./request";

// Each property runs a hundred cases or more; a busy machine must not fail them on time alone.
vi.setConfig({ testTimeout: 60_000 });

// The error text of a failed call, over arbitrary answers: the service's `error` if it is there and not
// empty, else its `message`, in text form; else the raw body when it is not JSON (or is JSON null); else
// "HTTP " and the status.

const host = fakeHost();

beforeEach(() => {
  authStore.setState(initialAuthState);
  vi.spyOn(console, "log").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

// Statuses a response can be built with that are not success; 304 cannot carry a body.
const failing = fc.integer({ min: 300, max: 599 }).filter((s) => s !== 304);
const absent = fc.constantFrom(undefined, null, "");
const present = fc.oneof(
  fc.string({ minLength: 1 }),
  fc.integer(),
  fc.boolean(),
  fc.double({ noNaN: true, noDefaultInfinity: true }),
);
// Other members an answer may carry beside the two that are read.
const others = fc.dictionary(
  fc.string().filter((k) => k !== "error" && k !== "message" && k !== "__proto__"),
  fc.jsonValue(),
  { maxKeys: 4 },
);

async function failureText(status: number, body: string): Promise<string> {
  host.service = () => new Response(body, { status });
  const error = await apiRequest("/api/x").then(
    () => {
      throw new Error("the call did not fail");
    },
    (e: unknown) => e,
  );
  expect(error).toBeInstanceOf(Error);
  return (error as Error).message;
}

function answer(members: Record<string, unknown>, error: unknown, message: unknown): string {
  const body: Record<string, unknown> = { ...members };
  if (error !== undefined) body.error = error;
  if (message !== undefined) body.message = message;
  return JSON.stringify(body);
}

describe("apiRequest's error text, for any answer", () => {
  it("is the error member when it is there and not empty", async () => {
    await fc.assert(
      fc.asyncProperty(failing, others, present, fc.option(present), async (status, members, error, message) => {
        expect(await failureText(status, answer(members, error, message ?? undefined))).toBe(String(error));
      }),
    );
  });

  it("is the message member when the error member is missing or empty", async () => {
    await fc.assert(
      fc.asyncProperty(failing, others, absent, present, async (status, members, error, message) => {
        expect(await failureText(status, answer(members, error, message))).toBe(String(message));
      }),
    );
  });

  it("is HTTP and the status for JSON without either member, or JSON that is no object", async () => {
    const noMembers = fc.tuple(others, absent, absent).map(([m, e, s]) => answer(m, e, s));
    const notObject = fc.oneof(fc.string(), fc.integer(), fc.boolean()).map((v) => JSON.stringify(v));
    await fc.assert(
      fc.asyncProperty(failing, fc.oneof(noMembers, notObject), async (status, body) => {
        expect(await failureText(status, body)).toBe(`HTTP ${status}`);
      }),
    );
  });

  it("is the body itself when it is not JSON, or HTTP and the status when it is empty", async () => {
    const notJson = fc.string().filter((text) => {
      try {
        JSON.parse(text);
        return false;
      } catch {
        return true;
      }
    });
    await fc.assert(
      fc.asyncProperty(failing, fc.oneof(notJson, fc.constant("null"), fc.constant(" null ")), async (status, body) => {
        expect(await failureText(status, body)).toBe(body === "" ? `HTTP ${status}` : body);
      }),
    );
  });

  it("answers any JSON body of a success status as it was sent", async () => {
    const success = fc.constantFrom(200, 201, 202, 203, 206, 299);
    await fc.assert(
      fc.asyncProperty(success, fc.jsonValue(), async (status, value) => {
        host.service = () => new Response(JSON.stringify(value), { status });
        expect(await apiRequest("/api/x")).toEqual(JSON.parse(JSON.stringify(value)));
      }),
    );
  });
});
