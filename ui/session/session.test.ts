import { serviceOrigin } from "../service/request";
import { fakeHost, type ServiceRequest } from "../test/fakeHost";
import { entries, failOperation, resetFakeStores } from "../test/fakeStore";
import { authStore, initialAuthState } from "./authStore";
import {
  deleteCredentialsStillDue,
  KEYCHAIN_DELETIONS_DUE,
  rememberEmail,
  restoreSession,
  signIn,
  signInWithEmail,
  signOut,
} from "./session";

const host = fakeHost();
const ann = { id: "u1", name: "Ann", email: "ann@example.org", image: null };

// The service: one answer per path; a function answer may wait or fail, and may look at the request.
let service: Record<string, (request: ServiceRequest) => Response | Promise<Response>>;
const json = (status: number, body: unknown, headers: HeadersInit = {}) =>
  new Response(typeof body === "string" ? body : JSON.stringify(body), { status, headers });

// The host's keychain; a test replaces a command's answer in `host.commands`. Like the host's, it runs its
// calls one after another in the order they came, and a test can hold the next deletion (an unlock prompt).
const keychain = new Map<string, string>();
let keychainQueue: Promise<unknown> = Promise.resolve();
const inOrder = <T>(call: () => T | Promise<T>): Promise<T> => {
  const answer = keychainQueue.then(call);
  keychainQueue = answer.catch(() => {});
  return answer;
};
let promptOnDelete: Promise<void> | undefined;
/** The next deletion waits on a prompt until `answer`: unlocked, or dismissed (the deletion fails). */
function holdNextDeletion() {
  let answer!: (unlocked: boolean) => void;
  promptOnDelete = new Promise<boolean>((resolve) => (answer = resolve)).then((unlocked) => {
    if (!unlocked) throw "Couldn't access platform secure storage: Cannot prompt";
  });
  return { unlock: () => answer(true), dismiss: () => answer(false) };
}

beforeEach(() => {
  authStore.setState(initialAuthState);
  resetFakeStores();
  keychain.clear();
  keychainQueue = Promise.resolve();
  promptOnDelete = undefined;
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
    get_credentials: (args) => inOrder(() => keychain.get(args.email as string) ?? null),
    store_credentials: (args) =>
      inOrder(() => {
        keychain.set(args.email as string, args.token as string);
        return null;
      }),
    delete_credentials: (args) => {
      const prompt = promptOnDelete;
      promptOnDelete = undefined;
      return inOrder(async () => {
        await prompt;
        keychain.delete(args.email as string);
        return null;
      });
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
    expect(vi.mocked(console.error).mock.calls.map(([first]: unknown[]) => first)).toEqual([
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
  const settings = () => entries("settings.json");
  // Addresses no test signs in by hand: a sign-in by hand is remembered for the whole run, as in the app.
  const cleo = { id: "u3", name: "Cleo", email: "cleo@example.org", image: null };
  function signedInAs(user: typeof cleo) {
    keychain.set(user.email, "tok-1");
    settings().set("email", user.email);
    authStore.getState().setAuth("tok-1", user);
  }

  it("forgets the vault item, the remembered address, the cookies, the run's notice and the cached pages", async () => {
    signedInAs(cleo);
    entries("patient-cache.json").set("p:1:20:", {});

    await signOut();
    expect(keychain.size).toBe(0);
    expect(settings().has("email")).toBe(false);
    expect(settings().has(KEYCHAIN_DELETIONS_DUE)).toBe(false);
    expect(commands()).toContain("plugin:http|clear_cookies");
    expect(commands()).toContain("clear_run_notification");
    expect(entries("patient-cache.json").size).toBe(0);
    expect(authStore.getState()).toMatchObject({ token: null, user: null });
  });

  it("without a user e-mail skips the vault and settings but still ends the session", async () => {
    settings().set("email", "ann@example.org");
    authStore.getState().setAuth("tok-1", null);
    await signOut();
    expect(commands()).toEqual(["plugin:http|clear_cookies", "clear_run_notification"]);
    expect(settings().get("email")).toBe("ann@example.org");
    expect(authStore.getState().token).toBeNull();
  });

  it("a failing vault deletion still forgets the address, warns, and lists the item for a later start", async () => {
    signedInAs(cleo);
    host.commands.delete_credentials = () => Promise.reject("keychain locked");
    host.commands["plugin:http|clear_cookies"] = () => Promise.reject("no jar");
    host.commands.clear_run_notification = () => Promise.reject("Command clear_run_notification not found");
    failOperation("file-cache.json", "keys");
    await signOut();
    expect(vi.mocked(console.warn).mock.calls).toEqual([
      ["Logout cleanup error:", "no jar"],
      ["Logout cleanup error:", "Command clear_run_notification not found"],
      ["Logout cleanup error:", "keychain locked"],
    ]);
    expect(settings().has("email")).toBe(false);
    expect(settings().get(KEYCHAIN_DELETIONS_DUE)).toEqual([cleo.email]);
    expect(JSON.stringify([...settings()])).not.toContain("tok-1");
    expect(authStore.getState().token).toBeNull();
  });

  it("while the vault waits on an unlock prompt, the session ends at once and the rest follows the answer", async () => {
    signedInAs(cleo);
    const prompt = holdNextDeletion();
    const done = signOut();
    expect(authStore.getState()).toMatchObject({ token: null, user: null });
    await vi.waitFor(() => expect(settings().has("email")).toBe(false));
    expect(settings().get(KEYCHAIN_DELETIONS_DUE)).toEqual([cleo.email]);
    expect(keychain.has(cleo.email)).toBe(true);

    prompt.unlock();
    await done;
    expect(keychain.has(cleo.email)).toBe(false);
    expect(settings().has(KEYCHAIN_DELETIONS_DUE)).toBe(false);
  });
});

describe("given a sign-out whose vault deletion waits on an unlock prompt", () => {
  const settings = () => entries("settings.json");
  // Fresh addresses for each case: a sign-in by hand is remembered for the whole run, as in the app.
  let cases = 0;
  const user = (name: string) => ({ id: name, name, email: `${name}-${cases}@example.org`, image: null });
  let stopRemembering: () => void;
  beforeEach(() => {
    cases += 1;
    // As the app root does: every new token remembers its user's address.
    stopRemembering = authStore.subscribe((state, previous) => {
      if (state.token !== null && state.token !== previous.token) void rememberEmail();
    });
  });
  afterEach(() => stopRemembering());

  it.each([
    ["unlocked", "the same user", true, true],
    ["dismissed", "the same user", false, true],
    ["unlocked", "another user", true, false],
    ["dismissed", "another user", false, false],
  ] as const)("and then %s, a sign-in by %s meanwhile is not undone", async (_answer, _who, unlocked, same) => {
    const leaving = user("dora");
    const arriving = same ? leaving : user("eve");
    keychain.set(leaving.email, "tok-old");
    settings().set("email", leaving.email);
    authStore.getState().setAuth("tok-old", leaving);

    const prompt = holdNextDeletion();
    const signedOut = signOut();
    signInAnswer(200, { token: "tok-new", user: arriving });
    const signedIn = signIn(arriving.email, "pw");
    if (unlocked) prompt.unlock();
    else prompt.dismiss();
    await Promise.all([signedOut, signedIn]);
    await vi.waitFor(() => expect(settings().get("email")).toBe(arriving.email));

    expect(authStore.getState()).toMatchObject({ token: "tok-new", user: arriving });
    expect(keychain.get(arriving.email)).toBe("tok-new");
    // The earlier user's item, if the prompt kept it, is listed for the next start; the new one never is.
    expect(settings().get(KEYCHAIN_DELETIONS_DUE)).toEqual(same || unlocked ? undefined : [leaving.email]);
    expect(keychain.has(leaving.email)).toBe(same || !unlocked);

    // The next start deletes what is listed, and nothing of the session signed in meanwhile.
    await deleteCredentialsStillDue();
    expect(keychain.get(arriving.email)).toBe("tok-new");
    expect(keychain.has(leaving.email)).toBe(same);
    expect(settings().has(KEYCHAIN_DELETIONS_DUE)).toBe(false);
  });

  it("a late first sign-out does not take off the list the entry of a second one", async () => {
    const fay = user("fay");
    keychain.set(fay.email, "tok-old");
    authStore.getState().setAuth("tok-old", fay);
    // The first sign-out's cookie clearing answers last, so its own bookkeeping comes after everything else.
    let clearFirstJar!: () => void;
    const firstJar = new Promise<null>((resolve) => (clearFirstJar = () => resolve(null)));
    host.commands["plugin:http|clear_cookies"] = () => {
      host.commands["plugin:http|clear_cookies"] = () => null;
      return firstJar;
    };
    const firstSignOut = signOut();
    signInAnswer(200, { token: "tok-new", user: fay });
    await signIn(fay.email, "pw");
    holdNextDeletion(); // the second prompt is never answered: the app is closed with it open
    void signOut();
    await vi.waitFor(() => expect(settings().get(KEYCHAIN_DELETIONS_DUE)).toEqual([fay.email]));

    clearFirstJar();
    await firstSignOut;
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(settings().get(KEYCHAIN_DELETIONS_DUE)).toEqual([fay.email]);
    expect(keychain.get(fay.email)).toBe("tok-new");
  });
});

describe("deleteCredentialsStillDue, at start", () => {
  const settings = () => entries("settings.json");

  it("deletes every listed item once the vault answers, and drops each address deleted or absent", async () => {
    keychain.set("gus@example.org", "tok-g").set("hal@example.org", "tok-h").set("ivy@example.org", "tok-i");
    settings().set(KEYCHAIN_DELETIONS_DUE, ["gus@example.org", "absent@example.org", "hal@example.org"]);
    host.commands.delete_credentials = () => Promise.reject("keychain locked");
    await deleteCredentialsStillDue();
    expect(keychain.size).toBe(3);
    expect(settings().get(KEYCHAIN_DELETIONS_DUE)).toHaveLength(3);
    expect(console.warn).toHaveBeenCalledWith("Logout cleanup error:", "keychain locked");

    delete host.commands.delete_credentials;
    host.commands.delete_credentials = (args) => {
      keychain.delete(args.email as string);
      return null;
    };
    await deleteCredentialsStillDue();
    expect([...keychain.keys()]).toEqual(["ivy@example.org"]);
    expect(settings().has(KEYCHAIN_DELETIONS_DUE)).toBe(false);
  });

  it("leaves alone an address signed in meanwhile, whose new item may already be on its way", async () => {
    const lou = { id: "u9", name: "Lou", email: "lou@example.org", image: null };
    settings().set(KEYCHAIN_DELETIONS_DUE, [lou.email]);
    keychain.set(lou.email, "tok-old");
    let storeAnswered!: () => void;
    const storing = new Promise<void>((resolve) => (storeAnswered = resolve));
    host.commands.store_credentials = (args) =>
      inOrder(async () => {
        await storing;
        keychain.set(args.email as string, args.token as string);
        return null;
      });
    signInAnswer(200, { token: "tok-new", user: lou });
    const signedIn = signIn(lou.email, "pw");
    await vi.waitFor(() => expect(commands()).toContain("store_credentials"));
    const cleanup = deleteCredentialsStillDue();
    storeAnswered();
    await Promise.all([signedIn, cleanup]);
    expect(keychain.get(lou.email)).toBe("tok-new");
    expect(settings().has(KEYCHAIN_DELETIONS_DUE)).toBe(false);
  });

  it("runs after the restore, which it does not hold up", async () => {
    settings().set("email", "jo@example.org");
    keychain.set("jo@example.org", "tok-1").set("kim@example.org", "tok-k");
    settings().set(KEYCHAIN_DELETIONS_DUE, ["kim@example.org", 7]);
    service["/api/auth/get-session"] = () => json(200, { user: { ...ann, email: "jo@example.org" }, session: {} });
    await restoreSession().done;
    expect(authStore.getState().token).toBe("tok-1");
    await vi.waitFor(() => expect(keychain.has("kim@example.org")).toBe(false));
    expect(commands().filter((name) => name.endsWith("_credentials"))).toEqual([
      "get_credentials",
      "delete_credentials",
    ]);
    await vi.waitFor(() => expect(settings().has(KEYCHAIN_DELETIONS_DUE)).toBe(false));
    expect(keychain.get("jo@example.org")).toBe("tok-1");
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
