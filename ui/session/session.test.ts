import { serviceOrigin } from "../service/request";
import { fakeHost, type ServiceRequest } from "../test/fakeHost";
import { entries, failOperation, resetFakeStores } from "../test/fakeStore";
import { authStore, initialAuthState } from "./authStore";
import { rememberEmail, restoreSession, signIn, signInWithEmail, signOut } from "./session";

const host = fakeHost();
const ann = { id: "u1", name: "Ann", email: "ann@example.org", image: null };

// The service: one answer per path; a function answer may wait or fail, and may look at the request.
let service: Record<string, (request: ServiceRequest) => Response | Promise<Response>>;
const json = (status: number, body: unknown, headers: HeadersInit = {}) =>
  new Response(typeof body === "string" ? body : JSON.stringify(body), { status, headers });

// The host's keychain; a test replaces a command's answer in `host.commands`.
const keychain = new Map<string, string>();

beforeEach(() => {
  authStore.setState(initialAuthState);
  resetFakeStores();
  keychain.clear();
  service = {
    "/api/auth/get-session": () => json(200, { user: ann, session: {} }),
    "/api/auth/organization/get-full-organization": () => json(200, { name: "North Clinic" }),
  };
  host.service = (request) => {
    const answer = service[request.path];
    if (!answer) throw `no route ${request.url}`;
    return answer(request);
  };
  host.commands = {
    get_credentials: (args) => keychain.get(args.email as string) ?? null,
    store_credentials: (args) => {
      keychain.set(args.email as string, args.token as string);
      return null;
    },
    delete_credentials: (args) => {
      keychain.delete(args.email as string);
      return null;
    },
    "plugin:http|clear_cookies": () => null,
    clear_run_notification: () => true,
  };
  for (const level of ["log", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const commands = () => host.calls.map(([name]) => name);
const signInAnswer = (...args: Parameters<typeof json>) => {
  service["/api/auth/sign-in/email"] = () => json(...args);
};

describe("signInWithEmail", () => {
  it.each([
    ["a plain session cookie", ["better-auth.session_token=tok.abc; Path=/; HttpOnly"], { user: ann }, "tok.abc"],
    [
      'the "__Secure-" cookie with a percent-encoded value',
      ["theme=dark; Path=/", "__Secure-better-auth.session_token=tok%2Babc%3D%3D.sig; Path=/; Secure"],
      { user: ann },
      "tok+abc==.sig",
    ],
    [
      "the body's session token first",
      [],
      { session: { token: "from-session" }, token: "plain", user: ann },
      "from-session",
    ],
    ["the body's token", [], { session: { token: "" }, token: "plain", user: ann }, "plain"],
  ])("takes the token from %s", async (_case, cookies, body, token) => {
    signInAnswer(
      200,
      body,
      cookies.map((c) => ["Set-Cookie", c] as [string, string]),
    );
    await expect(signInWithEmail("ann@example.org", "pw")).resolves.toEqual({ token, user: ann });
  });

  it("posts e-mail and password as JSON without a token", async () => {
    authStore.setState({ token: "stale" });
    signInAnswer(200, { token: "t", user: ann });
    await signInWithEmail("ann@example.org", "pw");
    const [request] = host.requests;
    expect([request.method, request.url]).toEqual(["POST", `${serviceOrigin}/api/auth/sign-in/email`]);
    expect([...request.headers]).toEqual([["content-type", "application/json"]]);
    expect(request.text()).toBe('{"email":"ann@example.org","password":"pw"}');
    expect(console.log).toHaveBeenCalledWith("[API] POST sign-in/email to", serviceOrigin);
  });

  it("fails without a token anywhere and shows what came instead", async () => {
    signInAnswer(200, { user: ann }, [["Set-Cookie", "theme=dark"]]);
    await expect(signInWithEmail("a@b.c", "pw")).rejects.toThrow("No session token found. Check console for details.");
    expect(vi.mocked(console.error).mock.calls.map(([first]) => first)).toEqual([
      "Sign-in response:",
      "Set-Cookie header:",
      "All headers:",
    ]);
  });
});

describe("signIn", () => {
  it.each([
    [
      "the service's message before its error",
      () => json(401, { message: "Invalid password", error: "x" }),
      "Invalid password",
    ],
    ["the service's error", () => json(401, { error: "Too many attempts" }), "Too many attempts"],
    ["a fixed text for a non-JSON refusal", () => json(500, "<html>"), "Sign in failed"],
    [
      "the bridge's own text",
      () => Promise.reject("URL not allowed on the configured scope: x"),
      "URL not allowed on the configured scope: x",
    ],
    ["a fallback for an empty failure", () => Promise.reject(""), "Login failed. Please try again."],
  ])("answers %s", async (_case, answer, text) => {
    service["/api/auth/sign-in/email"] = answer;
    await expect(signIn("ann@example.org", "pw")).resolves.toBe(text);
    expect(console.error).toHaveBeenCalledWith("Login error:", expect.anything());
    expect(authStore.getState().token).toBeNull();
  });

  it("keeps the token under the address as the service spells it and sets the session", async () => {
    signInAnswer(200, { token: "tok-1", user: ann });
    await expect(signIn("Ann@Example.ORG", "pw")).resolves.toBeNull();
    expect([...keychain]).toEqual([["ann@example.org", "tok-1"]]);
    expect(authStore.getState()).toMatchObject({ token: "tok-1", user: ann, organization: { name: "North Clinic" } });
  });

  it("signs in even when the keychain refuses the token", async () => {
    signInAnswer(200, { token: "tok-1", user: ann });
    host.commands.store_credentials = () => Promise.reject("keychain locked");
    service["/api/auth/organization/get-full-organization"] = () => json(500, "");
    await expect(signIn("ann@example.org", "pw")).resolves.toBeNull();
    expect(console.warn).toHaveBeenCalledWith("Failed to store in keychain:", "keychain locked");
    expect(authStore.getState()).toMatchObject({ token: "tok-1", organization: null });
  });
});

describe("restoreSession", () => {
  function remember(email: string, token?: string) {
    entries("settings.json").set("email", email);
    if (token) keychain.set(email, token);
  }

  it("first start: no vault call, loading ends at once", async () => {
    await restoreSession().done;
    expect(commands()).toEqual([]);
    expect(authStore.getState()).toMatchObject({ token: null, isLoading: false });
  });

  it("remembered e-mail without a vault item: signed out, no warning", async () => {
    remember("ann@example.org");
    await restoreSession().done;
    expect(commands()).toEqual(["get_credentials"]);
    expect(authStore.getState()).toMatchObject({ token: null, isLoading: false });
    expect(console.warn).not.toHaveBeenCalled();
  });

  it("confirms the stored token with the service and fetches the organisation", async () => {
    remember("ann@example.org", "tok-1");
    await restoreSession().done;
    expect(authStore.getState()).toMatchObject({ token: "tok-1", user: ann, organization: { name: "North Clinic" } });
  });

  it("a token the service refuses: provisional session, then signed out with caches emptied", async () => {
    remember("ann@example.org", "tok-old");
    entries("file-cache.json").set("f:1:20::", {});
    service["/api/auth/get-session"] = () => json(401, { message: "Unauthorized" });
    const users: unknown[] = [];
    const stop = authStore.subscribe((s) => users.push(s.user));

    await restoreSession().done;
    stop();
    expect(users[0]).toEqual({ id: "", name: "", email: "ann@example.org", image: null });
    expect(authStore.getState()).toMatchObject({ token: null, user: null, isLoading: false });
    expect(console.warn).toHaveBeenCalledWith(
      "Auto-login failed:",
      expect.objectContaining({ message: "Unauthorized" }),
    );
    expect(entries("file-cache.json").size).toBe(0);
    expect(keychain.get("ann@example.org")).toBe("tok-old");
    expect(entries("settings.json").get("email")).toBe("ann@example.org");
  });

  it("a null session answer also ends signed out", async () => {
    remember("ann@example.org", "tok-1");
    service["/api/auth/get-session"] = () => json(200, "null");
    await restoreSession().done;
    expect(authStore.getState()).toMatchObject({ token: null, isLoading: false });
    expect(console.warn).toHaveBeenCalledWith("Auto-login failed:", expect.any(Error));
  });

  it("a vault read slower than the timer: sign-in screen first, session when the read arrives", async () => {
    vi.useFakeTimers();
    remember("ann@example.org", "tok-1");
    host.commands.get_credentials = () => new Promise((resolve) => setTimeout(() => resolve("tok-1"), 8000));
    const restore = restoreSession();

    await vi.advanceTimersByTimeAsync(5000);
    expect(console.warn).toHaveBeenCalledWith("Auto-login timed out");
    expect(authStore.getState()).toMatchObject({ token: null, isLoading: false });

    await vi.advanceTimersByTimeAsync(3000);
    await restore.done;
    expect(authStore.getState()).toMatchObject({ token: "tok-1", user: ann });
  });

  it("cancelled during the vault read: loading off, no session, no timer", async () => {
    vi.useFakeTimers();
    remember("ann@example.org", "tok-1");
    host.commands.get_credentials = () => new Promise((resolve) => setTimeout(() => resolve("tok-1"), 1000));
    const restore = restoreSession();
    restore.cancel();
    await vi.advanceTimersByTimeAsync(6000);
    await restore.done;
    expect(authStore.getState()).toMatchObject({ token: null, isLoading: false });
    expect(console.warn).not.toHaveBeenCalled();
  });

  it("cancelled while the service confirms: no further change, no organisation, no logout", async () => {
    remember("ann@example.org", "tok-1");
    let refuse!: () => void;
    service["/api/auth/get-session"] = () => new Promise((resolve) => (refuse = () => resolve(json(401, ""))));
    const restore = restoreSession();
    await vi.waitFor(() => expect(authStore.getState().token).toBe("tok-1"));
    restore.cancel();
    refuse();
    await restore.done;
    expect(authStore.getState()).toMatchObject({ token: "tok-1", user: { email: "ann@example.org", id: "" } });
    expect(host.requests).toHaveLength(1);
  });
});

describe("signOut", () => {
  it("forgets the vault item, the remembered address, the cookies, the run's notice and the cached pages", async () => {
    keychain.set("ann@example.org", "tok-1");
    entries("settings.json").set("email", "ann@example.org");
    entries("patient-cache.json").set("p:1:20:", {});
    authStore.getState().setAuth("tok-1", ann);

    await signOut();
    expect(keychain.size).toBe(0);
    expect(entries("settings.json").has("email")).toBe(false);
    expect(commands()).toContain("plugin:http|clear_cookies");
    expect(commands()).toContain("clear_run_notification");
    expect(entries("patient-cache.json").size).toBe(0);
    expect(authStore.getState()).toMatchObject({ token: null, user: null });
  });

  it("without a user e-mail skips the vault and settings but still ends the session", async () => {
    entries("settings.json").set("email", "ann@example.org");
    authStore.getState().setAuth("tok-1", null);
    await signOut();
    expect(commands()).toEqual(["plugin:http|clear_cookies", "clear_run_notification"]);
    expect(entries("settings.json").get("email")).toBe("ann@example.org");
    expect(authStore.getState().token).toBeNull();
  });

  it("a failing vault deletion keeps the address, warns, and still signs out", async () => {
    entries("settings.json").set("email", "ann@example.org");
    host.commands.delete_credentials = () => Promise.reject("keychain locked");
    host.commands["plugin:http|clear_cookies"] = () => Promise.reject("no jar");
    host.commands.clear_run_notification = () => Promise.reject("Command clear_run_notification not found");
    failOperation("file-cache.json", "keys");
    authStore.getState().setAuth("tok-1", ann);
    await signOut();
    expect(vi.mocked(console.warn).mock.calls).toEqual([
      ["Logout cleanup error:", "keychain locked"],
      ["Logout cleanup error:", "no jar"],
      ["Logout cleanup error:", "Command clear_run_notification not found"],
    ]);
    expect(entries("settings.json").get("email")).toBe("ann@example.org");
    expect(authStore.getState().token).toBeNull();
  });
});

describe("given a restore still waiting when the user acts", () => {
  const bob = { id: "u2", name: "Bob", email: "bob@example.org", image: null };
  const SESSION = "/api/auth/get-session";
  const ORGANISATION = "/api/auth/organization/get-full-organization";
  const forAnn = (request: ServiceRequest) => request.headers.get("authorization") === "Bearer tok-ann";

  // Holds the restore at one of its waits until the test lets it go; `reached` settles once it waits there.
  function holdAt(where: "the vault read" | "the session check" | "a refused session check" | "the organisation") {
    let release!: () => void;
    const released = new Promise<void>((resolve) => (release = resolve));
    let arrived!: () => void;
    const reached = new Promise<void>((resolve) => (arrived = resolve));
    const held = async <T>(answer: () => T) => {
      arrived();
      await released;
      return answer();
    };
    const passOn = (path: string, answer: () => Response) => {
      const usual = service[path];
      service[path] = (request) => (forAnn(request) ? held(answer) : usual(request));
    };
    if (where === "the vault read") host.commands.get_credentials = () => held(() => "tok-ann");
    if (where === "the session check") passOn(SESSION, () => json(200, { user: ann, session: {} }));
    if (where === "a refused session check") passOn(SESSION, () => json(401, { message: "Unauthorized" }));
    if (where === "the organisation") passOn(ORGANISATION, () => json(200, { name: "Ann's Clinic" }));
    return { reached, release };
  }

  let stopRemembering: () => void;
  beforeEach(() => {
    entries("settings.json").set("email", "ann@example.org");
    keychain.set("ann@example.org", "tok-ann");
    signInAnswer(200, { token: "tok-bob", user: bob });
    // As the app root does: every new token remembers its user's address.
    stopRemembering = authStore.subscribe((state, previous) => {
      if (state.token !== null && state.token !== previous.token) void rememberEmail();
    });
  });
  afterEach(() => stopRemembering());

  const signedOut = { state: { token: null, user: null, organization: null }, email: undefined, stored: [] };
  const bobSignedIn = {
    state: { token: "tok-bob", user: bob, organization: { name: "North Clinic" } },
    email: "bob@example.org",
    stored: ["bob@example.org"],
  };
  it.each([
    ["a sign-in by hand", "the vault read", () => signIn("bob@example.org", "pw"), bobSignedIn],
    ["a sign-out", "the session check", () => signOut(), signedOut],
    ["a sign-out", "a refused session check", () => signOut(), signedOut],
    ["a sign-out", "the organisation", () => signOut(), signedOut],
  ] as const)("after %s during %s, its late answer changes nothing", async (_action, where, act, expected) => {
    const hold = holdAt(where);
    const restore = restoreSession();
    await hold.reached;
    await act();
    // Pages fetched from here on belong to whoever is signed in now; the late answer must leave them be.
    entries("file-cache.json").set("f:1:20::", {});
    const calls = host.calls.length;

    hold.release();
    await restore.done;
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(authStore.getState()).toMatchObject(expected.state);
    expect(entries("settings.json").get("email")).toBe(expected.email);
    expect(host.calls.filter(([name]) => name === "store_credentials").map(([, args]) => args.email)).toEqual(
      expected.stored,
    );
    expect(host.calls.slice(calls)).toEqual([]);
    expect(entries("file-cache.json").size).toBe(1);
  });

  it.each([
    ["after a sign-out", false],
    ["for a previous user", true],
  ])("drops an organisation answer that arrives %s", async (_case, bobSignsIn) => {
    const hold = holdAt("the organisation");
    signInAnswer(200, { token: "tok-ann", user: ann });
    const annSignIn = signIn("ann@example.org", "pw");
    await hold.reached;
    await signOut();
    if (bobSignsIn) {
      signInAnswer(200, { token: "tok-bob", user: bob });
      await signIn("bob@example.org", "pw");
    }

    hold.release();
    await annSignIn;
    expect(authStore.getState().organization).toEqual(bobSignsIn ? { name: "North Clinic" } : null);
  });
});
