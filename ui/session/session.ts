import { hostFetch } from "../host/fetch";
import { invokeCommand } from "../host/invoke";
import { openStore, type StoreHandle, type StoreOptions } from "../host/store";
import { clearListingCaches } from "../cache/listingCache";
import { getFullOrganization, getSession } from "../service/api";
import { serviceOrigin } from "../service/request";
import type { User } from "../service/types";
import { authStore } from "./authStore";

/** How long the start-up restore may keep the loading view before the sign-in screen is shown. */
const RESTORE_TIMEOUT_MS = 5000;

const SETTINGS = "settings.json";
/**
 * The settings key listing the addresses whose keychain item a sign-out could not delete (a locked keychain,
 * an unlock prompt dismissed); a later start deletes them. Addresses only, never a token.
 */
export const KEYCHAIN_DELETIONS_DUE = "keychainDeletionsDue";
const SESSION_COOKIE = /(?:__Secure-)?better-auth\.session_token=([^;]+)/;

async function changeDeletionsDue(settings: StoreHandle, change: (due: string[]) => string[]): Promise<void> {
  const stored = await settings.get(KEYCHAIN_DELETIONS_DUE);
  const due = Array.isArray(stored) ? stored.filter((entry): entry is string => typeof entry === "string") : [];
  const next = change(due);
  if (next.length > 0) await settings.set(KEYCHAIN_DELETIONS_DUE, next);
  else if (stored !== undefined) await settings.delete(KEYCHAIN_DELETIONS_DUE);
}

/** Signs in at the service and answers the session token and the user; fails with the service's words. */
export async function signInWithEmail(email: string, password: string): Promise<{ token: string; user: User | null }> {
  console.log("[API] POST sign-in/email to", serviceOrigin);
  const response = await hostFetch(`${serviceOrigin}/api/auth/sign-in/email`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email, password }),
  });

  if (response.status < 200 || response.status > 299) {
    throw new Error(signInFailureText(await response.text()));
  }

  // The host's bridge exposes Set-Cookie (a browser fetch would hide it); the service's session cookie is the
  // token, under the "__Secure-" name when it is served over https.
  const setCookie = setCookieText(response.headers);
  const match = SESSION_COOKIE.exec(setCookie);
  if (match) {
    const body = JSON.parse(await response.text()) as { user?: User | null };
    return { token: percentDecoded(match[1]), user: body?.user ?? null };
  }

  const body = JSON.parse(await response.text()) as { session?: { token?: string }; token?: string; user?: User };
  const token = body?.session?.token || body?.token;
  if (!token) {
    // Neither place held a token, so these lines carry none; they show what the service sent instead.
    console.error("Sign-in response:", body);
    console.error("Set-Cookie header:", setCookie);
    console.error("All headers:", [...response.headers.entries()]);
    throw new Error("No session token found. Check console for details.");
  }
  return { token, user: body.user ?? null };
}

export interface RestoreHandle {
  /** Stops the timer; the restore stops at its next step without touching the session further. */
  cancel: () => void;
  /** Settles when the restore has ended (also when it was cancelled). Never rejects. */
  done: Promise<void>;
}

/** What the session procedures are made of: the host's keychain and stores, the service, and the session store. */
export interface SessionDeps {
  openStore: (name: string, options: StoreOptions) => Promise<StoreHandle>;
  invokeCommand: <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;
  signInWithEmail: typeof signInWithEmail;
  getSession: typeof getSession;
  getFullOrganization: typeof getFullOrganization;
  clearListingCaches: () => Promise<void>;
  authStore: Pick<typeof authStore, "getState">;
}

export interface SessionProcedures {
  /**
   * Signs in, keeps the token in the keychain and sets the session. Answers null on success, otherwise the
   * text for the sign-in screen to show.
   */
  signIn(email: string, password: string): Promise<string | null>;
  /**
   * Signs the last user in again from the keychain, without the password. Started once by the app root. A
   * sign-in by hand or a sign-out ends it: from then on it changes nothing.
   */
  restoreSession(): RestoreHandle;
  /** Remembers the signed-in user's address for the next start. Run whenever the token becomes non-null. */
  rememberEmail(): Promise<void>;
  /**
   * Ends the session at once, then forgets the user on this machine: the keychain item, the remembered
   * address, the host's cookies and the cached pages. The keychain may wait on an unlock prompt; the sign-in
   * screen does not wait with it. The address is forgotten even when the keychain deletion fails, and an item
   * that could not be deleted is listed in the settings for a later start to delete. Settles when all of it
   * is done.
   */
  signOut(): Promise<void>;
  /**
   * Deletes the keychain items that earlier sign-outs could not, as listed in the settings; run once at
   * start, after the restore. An address goes off the list once its item is deleted or found absent. When the
   * keychain does not answer, the rest waits for the next start.
   */
  deleteCredentialsStillDue(): Promise<void>;
}

/**
 * The session procedures over `deps`. They share the turn of the session, the count of sign-ins and the order
 * of the settings' changes, so the app makes them once; two sets of procedures never share those.
 */
export function createSessionProcedures(deps: SessionDeps): SessionProcedures {
  // Bumped by every sign-in by hand and every sign-out. Work started before (a silent restore, an organisation
  // fetch) compares its turn when its answer arrives: the user acted meanwhile, so the answer is stale and must
  // not sign anyone back in.
  let sessionTurn = 0;

  // How many times each address was signed in by hand in this run, counted just before its item is stored. A
  // sign-out's deletion answers late (an unlock prompt); a sign-in as the same address since then owns what the
  // keychain and the list of deletions due hold for it.
  const signInsThisRun = new Map<string, number>();
  const signInsOf = (email: string) => signInsThisRun.get(email) ?? 0;

  function openSettings() {
    return deps.openStore(SETTINGS, { autoSave: true, defaults: {} });
  }

  // Changes to "settings.json" run one after another in the order they were asked for: a sign-out's "forget
  // this address" asked before a later sign-in's "remember it" is never carried out after it.
  let settingsQueue: Promise<unknown> = Promise.resolve();

  function editSettings(change: (settings: StoreHandle) => Promise<void>): Promise<void> {
    const edit = settingsQueue.then(async () => change(await openSettings()));
    settingsQueue = edit.catch(() => {});
    return edit;
  }

  async function signIn(email: string, password: string): Promise<string | null> {
    const turn = ++sessionTurn;
    let session: { token: string; user: User | null };
    try {
      session = await deps.signInWithEmail(email, password);
    } catch (failure) {
      console.error("Login error:", failure);
      return failureText(failure) || "Login failed. Please try again.";
    }

    // Stored under the address as the service spells it: that is the one rememberEmail keeps, so the next
    // start and the sign-out look the item up under the same name.
    const account = session.user?.email || email;
    signInsThisRun.set(account, signInsOf(account) + 1);
    try {
      await deps.invokeCommand("store_credentials", { email: account, token: session.token });
    } catch (failure) {
      console.warn("Failed to store in keychain:", failure);
    }
    // Whatever item the address has now is this session's: an earlier sign-out's deletion no longer applies.
    await editSettings((settings) =>
      changeDeletionsDue(settings, (due) => due.filter((entry) => entry !== account)),
    ).catch((failure) => console.warn(failure));

    deps.authStore.getState().setAuth(session.token, session.user);
    await loadOrganization(() => sessionTurn !== turn);
    return null;
  }

  function restoreSession(): RestoreHandle {
    let cancelled = false;
    const turn = sessionTurn;
    const superseded = () => sessionTurn !== turn;
    const isCancelled = () => cancelled || superseded();
    const session = deps.authStore.getState;

    const timer = setTimeout(() => {
      if (session().isLoading) {
        console.warn("Auto-login timed out");
        session().setLoading(false);
      }
    }, RESTORE_TIMEOUT_MS);

    const run = async () => {
      try {
        const email = await (await openSettings()).get("email");
        if (superseded()) return;
        if (typeof email !== "string" || email === "" || cancelled) return session().setLoading(false);

        const token = await deps.invokeCommand<string | null>("get_credentials", { email });
        if (superseded()) return;
        if (!token || cancelled) return session().setLoading(false);

        // Provisional user until the service confirms the session: the shell can show the address at once.
        session().setAuth(token, { id: "", name: "", email, image: null });

        const answer = await deps.getSession();
        if (isCancelled()) return;
        if (answer === null) throw new Error("The service knows no session for the stored token");
        session().setAuth(token, answer.user ?? null);
      } catch (failure) {
        console.warn("Auto-login failed:", failure);
        if (!isCancelled()) {
          await deps.clearListingCaches();
          session().logout();
        }
        return;
      }
      await loadOrganization(isCancelled);
    };

    const done = run().finally(() => clearTimeout(timer));
    // After the restore, so that a keychain waiting on an unlock prompt for this does not hold the restore up.
    void done.then(deleteCredentialsStillDue);
    return {
      cancel: () => {
        cancelled = true;
        clearTimeout(timer);
      },
      done,
    };
  }

  async function rememberEmail(): Promise<void> {
    const email = deps.authStore.getState().user?.email;
    if (!email) return;
    try {
      await editSettings((settings) => settings.set("email", email));
    } catch (failure) {
      console.warn(failure);
    }
  }

  async function signOut(): Promise<void> {
    ++sessionTurn;
    const email = deps.authStore.getState().user?.email;
    // Every cleanup is asked for here, before the session ends and so before any later sign-in can ask for
    // anything: the keychain runs its calls in order (a sign-in's item is stored after this deletion, never
    // deleted by it), and so do the settings (the next user's address is remembered after this one is forgotten).
    const deletion = email
      ? deps.invokeCommand("delete_credentials", { email }).then(
          () => ({ failed: false as const }),
          (failure: unknown) => ({ failed: true as const, failure }),
        )
      : undefined;
    const signInsBefore = email ? signInsOf(email) : 0;
    const forgotten = email
      ? editSettings(async (settings) => {
          await changeDeletionsDue(settings, (due) => [...due.filter((entry) => entry !== email), email]);
          await settings.delete("email");
        }).catch((failure: unknown) => console.warn("Logout cleanup error:", failure))
      : undefined;
    // The host's jar still holds the service's session cookie; left there it would ride along with every later
    // call, including those of the next user to sign in.
    const cookiesCleared = deps
      .invokeCommand("plugin:http|clear_cookies")
      .catch((failure: unknown) => console.warn("Logout cleanup error:", failure));
    // The notice of the last run names patients: it leaves the desktop with the user.
    const noticeWithdrawn = deps
      .invokeCommand("clear_run_notification")
      .catch((failure: unknown) => console.warn("Logout cleanup error:", failure));
    const cachesCleared = deps.clearListingCaches();
    deps.authStore.getState().logout();

    await Promise.all([forgotten, cookiesCleared, noticeWithdrawn, cachesCleared]);
    if (!email || !deletion) return;
    const outcome = await deletion;
    if (outcome.failed) {
      console.warn("Logout cleanup error:", outcome.failure);
      return;
    }
    await dropDeletionDue(email, () => signInsOf(email) === signInsBefore);
  }

  async function deleteCredentialsStillDue(): Promise<void> {
    let due: unknown;
    try {
      due = await (await openSettings()).get(KEYCHAIN_DELETIONS_DUE);
    } catch {
      return;
    }
    if (!Array.isArray(due)) return;
    for (const email of due) {
      // Checked right before the call goes out: an address signed in meanwhile has an item of the new session.
      if (typeof email !== "string" || email === "" || signInsOf(email) > 0) continue;
      try {
        await deps.invokeCommand("delete_credentials", { email });
      } catch (failure) {
        console.warn("Logout cleanup error:", failure);
        return;
      }
      await dropDeletionDue(email, () => signInsOf(email) === 0);
    }
  }

  // `stillOwned` is asked when the list is read: once the address has been signed in again (and maybe out), the
  // entry is no longer this deletion's to drop.
  async function dropDeletionDue(email: string, stillOwned: () => boolean): Promise<void> {
    try {
      await editSettings((settings) =>
        changeDeletionsDue(settings, (due) => (stillOwned() ? due.filter((entry) => entry !== email) : due)),
      );
    } catch (failure) {
      console.warn("Logout cleanup error:", failure);
    }
  }

  // The answer is kept only if the session it was asked for is still the one signed in.
  async function loadOrganization(isCancelled: () => boolean): Promise<void> {
    const token = deps.authStore.getState().token;
    try {
      const organization = await deps.getFullOrganization();
      if (!isCancelled() && deps.authStore.getState().token === token)
        deps.authStore.getState().setOrganization(organization);
    } catch {
      // The header simply shows no organisation name.
    }
  }

  return { signIn, restoreSession, rememberEmail, signOut, deleteCredentialsStillDue };
}

// The app's procedures, over the host, the service and the app's session store and listing cache.
const appSession = createSessionProcedures({
  openStore,
  invokeCommand,
  signInWithEmail,
  getSession,
  getFullOrganization,
  clearListingCaches,
  authStore,
});

export const signIn = (email: string, password: string): Promise<string | null> => appSession.signIn(email, password);
export const restoreSession = (): RestoreHandle => appSession.restoreSession();
export const rememberEmail = (): Promise<void> => appSession.rememberEmail();
export const signOut = (): Promise<void> => appSession.signOut();
export const deleteCredentialsStillDue = (): Promise<void> => appSession.deleteCredentialsStillDue();

function signInFailureText(text: string): string {
  try {
    const body = JSON.parse(text) as { message?: unknown; error?: unknown } | null;
    for (const member of [body?.message, body?.error]) {
      // eslint-disable-next-line @typescript-eslint/no-base-to-string -- a member that is not text is shown as String() gives it
      if (member !== undefined && member !== null && member !== "") return String(member);
    }
  } catch {
    // Not JSON: the generic text below.
  }
  return "Sign in failed";
}

function setCookieText(headers: Headers): string {
  const lines = typeof headers.getSetCookie === "function" ? headers.getSetCookie() : [];
  return lines.length > 0 ? lines.join(", ") : (headers.get("set-cookie") ?? "");
}

function percentDecoded(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    // A stray "%" that starts no escape stays as it is.
    return text;
  }
}

function failureText(failure: unknown): string | undefined {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string") return failure;
  return JSON.stringify(failure);
}
