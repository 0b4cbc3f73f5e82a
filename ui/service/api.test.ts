import { authStore, initialAuthState } from "../session/authStore";
import { fakeHost } from "../test/fakeHost";
import { serviceRequest } from "../test/fakeHost";
import { downloadFileObjectUrl, listFiles, listPatients, uploadJob } from "./api";
import { serviceOrigin } from "./request";

const host = fakeHost();

const listing = () => new Response('{"data":[],"pagination":{"totalPages":1}}', { status: 200 });

beforeEach(() => {
  authStore.setState(initialAuthState);
  vi.spyOn(console, "log").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe("listing query strings", () => {
  it.each([
    ["/api/patients/list?", () => listPatients()],
    ["/api/patients/list?page=1&limit=20", () => listPatients({ page: 1, limit: 20 })],
    ["/api/patients/list?limit=20", () => listPatients({ page: 0, limit: 20, search: "" })],
    [
      "/api/patients/list?page=2&limit=10&search=Ann+Lee+%26+co",
      () => listPatients({ search: "Ann Lee & co", limit: 10, page: 2 }),
    ],
    ["/api/files?page=2&limit=30", () => listFiles({ page: 2, limit: 30 })],
    [
      "/api/files?page=1&limit=20&patientId=p+1%2F2&type=image",
      () => listFiles({ type: "image", patientId: "p 1/2", limit: 20, page: 1 }),
    ],
    ["/api/files?", () => listFiles({ patientId: "", type: "" })],
  ])("%s", async (path, call) => {
    host.service = listing;
    await call();
    expect(host.requests[0].url).toBe(serviceOrigin + path);
  });
});

describe("uploadJob", () => {
  it("makes the upload's request: the file part, then the patient part, with the session's token", async () => {
    authStore.setState({ token: "tok-3" });
    const file = new File(["abc"], "scan.pdf", { type: "application/pdf" });
    const job = await uploadJob("row-1", file, "pat-7", 3);
    expect(job.id).toBe("row-1");
    expect([job.clientConfig.method, job.clientConfig.url]).toEqual(["POST", `${serviceOrigin}/api/files/upload`]);
    expect(job.clientConfig.headers).toContainEqual(["authorization", "Bearer tok-3"]);
    expect(console.log).toHaveBeenCalledWith(`[API] POST ${serviceOrigin}/api/files/upload`);

    const request = serviceRequest(job.clientConfig, job.body);
    const parts = [...(await request.form()).entries()];
    expect(parts.map(([name]) => name)).toEqual(["file", "patientId"]);
    expect((parts[0][1] as File).name).toBe("scan.pdf");
    expect(await (parts[0][1] as File).text()).toBe("abc");
    expect(parts[1][1]).toBe("pat-7");
  });
});

describe("downloadFileObjectUrl", () => {
  beforeEach(() => {
    URL.createObjectURL = vi.fn(() => "blob:local/1");
  });

  it("sends only the bearer token, asks for the thumbnail by default and logs nothing", async () => {
    authStore.setState({ token: "tok-9" });
    host.service = () => new Response(new Uint8Array([1, 2, 3]), { headers: { "Content-Type": "image/png" } });

    await expect(downloadFileObjectUrl("f1")).resolves.toBe("blob:local/1");
    const [request] = host.requests;
    expect([request.method, request.url]).toEqual(["GET", `${serviceOrigin}/api/files/f1/download?thumbnail=true`]);
    expect([...request.headers]).toEqual([["authorization", "Bearer tok-9"]]);
    const blob = vi.mocked(URL.createObjectURL).mock.calls[0][0] as Blob;
    expect(blob.type).toBe("image/png");
    expect([...new Uint8Array(await blob.arrayBuffer())]).toEqual([1, 2, 3]);
    expect(console.log).not.toHaveBeenCalled();
  });

  it("asks for the whole file without a session header when signed out", async () => {
    host.service = () => new Response("x");
    await downloadFileObjectUrl("f2", false);
    expect(host.requests[0].url).toBe(`${serviceOrigin}/api/files/f2/download`);
    expect([...host.requests[0].headers]).toEqual([]);
  });

  // Whatever the id holds, the request names that one file: it neither climbs out of /api/files/ nor adds a
  // query or fragment of its own.
  it.each([
    ["a space", "f 1"],
    ["slashes and dot segments", "../../auth/sign-out"],
    ["a query and a fragment", "x?thumbnail=false#top"],
    ["a percent sign", "%2e%2e"],
    ["letters beyond ASCII", "Röntgen-ü"],
    ["a backslash", "..\\admin"],
  ])("sends an id holding %s as one path segment", async (_case, id) => {
    host.service = () => new Response("x");
    await downloadFileObjectUrl(id);
    const sent = new URL(host.requests[0].url);
    expect(sent.origin).toBe(serviceOrigin);
    const segments = sent.pathname.split("/");
    expect(segments).toHaveLength(5);
    expect(segments.slice(0, 3)).toEqual(["", "api", "files"]);
    expect(decodeURIComponent(segments[3])).toBe(id);
    expect(segments[4]).toBe("download");
    expect(sent.search).toBe("?thumbnail=true");
    expect(sent.hash).toBe("");
  });

  it.each(["", ".", ".."])("refuses the id %j, which no path segment can carry, without a request", async (id) => {
    await expect(downloadFileObjectUrl(id)).rejects.toThrow("cannot name a file in a URL");
    expect(host.requests).toEqual([]);
  });

  it("fails on an error status instead of wrapping the error page", async () => {
    host.service = () => new Response("not found", { status: 404 });
    await expect(downloadFileObjectUrl("gone")).rejects.toThrow("HTTP 404");
    expect(URL.createObjectURL).not.toHaveBeenCalled();
  });
});
