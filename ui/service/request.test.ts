import { authStore, initialAuthState } from "../session/authStore";
import { fakeHost } from "../test/fakeHost";
import { ServiceError, apiRequest, serviceOrigin } from "./request";

const host = fakeHost();

const sentHeaders = () => Object.fromEntries(host.requests[0].headers);

beforeEach(() => {
  host.service = () => new Response('{"ok":true}', { status: 200 });
  authStore.setState(initialAuthState);
  vi.spyOn(console, "log").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe("apiRequest", () => {
  it.each([
    ["both error and message", 400, '{"error":"Patient not found","message":"ignored"}', "Patient not found"],
    ["message only", 403, '{"message":"Forbidden here"}', "Forbidden here"],
    ["empty error falls to message", 400, '{"error":"","message":"Use this"}', "Use this"],
    ["a non-text member in text form", 400, '{"error":42}', "42"],
    ["JSON without either member", 409, '{"detail":"x"}', "HTTP 409"],
    ["plain text", 500, "Internal trouble", "Internal trouble"],
    ["empty body", 502, "", "HTTP 502"],
    ["JSON null", 400, "null", "null"],
  ])("fails on an error answer with %s", async (_case, status, body, message) => {
    host.service = () => new Response(body, { status });
    // An Error carrying the service's words, with the status beside them for the upload queue's retries.
    await expect(apiRequest("/api/x")).rejects.toThrow(new ServiceError(message, status));
    await expect(apiRequest("/api/x")).rejects.toMatchObject({ status });
  });

  it("passes a bridge failure through as the bridge's text", async () => {
    host.service = () => {
      throw "error sending request for url (https://x/)";
    };
    await expect(apiRequest("/api/x")).rejects.toBe("error sending request for url (https://x/)");
  });

  it("answers the parsed body and logs method and full URL", async () => {
    await expect(apiRequest("/api/files?page=2")).resolves.toEqual({ ok: true });
    expect(console.log).toHaveBeenCalledWith(`[API] GET ${serviceOrigin}/api/files?page=2`);
    expect(host.requests[0].url).toBe(`${serviceOrigin}/api/files?page=2`);
  });

  it("sends no Authorization without a session and forces the JSON type", async () => {
    await apiRequest("/api/x", { method: "PUT", headers: { "content-type": "text/plain", "X-Extra": "1" } });
    expect(sentHeaders()).toEqual({ "content-type": "application/json", "x-extra": "1" });
    expect(host.requests[0].method).toBe("PUT");
  });

  it("sends the bearer token and leaves form data its own type", async () => {
    authStore.setState({ token: "tok-1" });
    await apiRequest("/api/files/upload", { method: "POST", body: new FormData() });
    expect(sentHeaders()).toEqual({
      authorization: "Bearer tok-1",
      "content-type": expect.stringMatching(/^multipart\/form-data; boundary=/),
    });
  });
});
