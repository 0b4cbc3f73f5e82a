import { grantedFile, grantUrl, readHead } from "./grants";

describe("readHead", () => {
  const fetchSpy = vi.fn<typeof fetch>();
  beforeEach(() => {
    window.__TARNWICK__ = {
      key: "page-key",
      commandBase: "tarnwick://localhost/__cmd/",
      grantBase: "tarnwick://localhost/__grant/",
    };
    fetchSpy.mockReset();
    vi.stubGlobal("fetch", fetchSpy);
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    delete window.__TARNWICK__;
  });

  describe("given a file the host granted", () => {
    const file = grantedFile("0123abcd", "scan.dcm", 5_000_000, "application/dicom");

    it("asks the host for that many bytes of the grant, with the page's key", async () => {
      fetchSpy.mockResolvedValue(new Response(Uint8Array.of(1, 2, 3)));
      const abort = new AbortController();
      expect(await readHead(file, 65536, abort.signal)).toEqual(Uint8Array.of(1, 2, 3));
      expect(fetchSpy).toHaveBeenCalledWith("tarnwick://localhost/__grant/0123abcd?bytes=65536", {
        method: "POST",
        headers: { "X-Tarnwick-Key": "page-key" },
        signal: abort.signal,
      });
    });

    it("fails with the host's text", async () => {
      fetchSpy.mockResolvedValue(new Response("File not found", { status: 404 }));
      await expect(readHead(file, 132)).rejects.toBe("File not found");
    });
  });

  it("slices any other file where it is, without the host", async () => {
    const file = new File([Uint8Array.of(9, 8, 7, 6, 5)], "made-by-script.dcm");
    expect(await readHead(file, 3)).toEqual(Uint8Array.of(9, 8, 7));
    expect(await readHead(file, 64)).toEqual(Uint8Array.of(9, 8, 7, 6, 5));
    expect(fetchSpy).not.toHaveBeenCalled();
  });
});

describe("grantUrl", () => {
  afterEach(() => {
    delete window.__TARNWICK__;
  });

  it("is the grant under the base the host gave, escaped, with the length asked for", () => {
    window.__TARNWICK__ = { key: "k", commandBase: "x://h/c/", grantBase: "x://h/g/" };
    expect(grantUrl("0123abcd")).toBe("x://h/g/0123abcd");
    expect(grantUrl("a/b?c", 132)).toBe("x://h/g/a%2Fb%3Fc?bytes=132");
  });

  it("fails without the host", () => {
    expect(() => grantUrl("0123abcd")).toThrow("The host bridge is not available");
  });
});
