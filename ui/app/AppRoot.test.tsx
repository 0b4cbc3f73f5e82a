import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { authStore, initialAuthState } from "../session/authStore";
import { rememberEmail, restoreSession, signIn } from "../session/session";
import { emitHostEvent } from "../host/events";
import { appPreferences } from "../settings/preferences";
import { AppRoot } from "./AppRoot";

vi.mock("../session/session", () => ({
  restoreSession: vi.fn(),
  rememberEmail: vi.fn(async () => {}),
  signIn: vi.fn(),
  signOut: vi.fn(async () => {}),
}));
vi.mock("../settings/preferences", async (original) => {
  const actual = await original<typeof import("../settings/preferences")>();
  return {
    ...actual,
    appPreferences: { current: () => actual.DEFAULT_PREFERENCES, start: vi.fn(async () => {}), save: vi.fn() },
  };
});
// The view choice is under test here, not the tabs' contents.
vi.mock("../upload/UploadTab", () => ({ UploadTab: () => null }));
vi.mock("../browse/HistoryTab", () => ({ HistoryTab: () => null }));
vi.mock("../browse/PatientsTab", () => ({ PatientsTab: () => null }));

const cancel = vi.fn();
const ada = { id: "u1", name: "Ada Lovelace", email: "ada@clinic.com", image: null };
const store = () => authStore.getState();

beforeEach(() => {
  authStore.setState({ ...initialAuthState });
  cancel.mockReset();
  vi.mocked(rememberEmail).mockClear();
  vi.mocked(appPreferences.start).mockClear();
  vi.mocked(restoreSession).mockReset().mockReturnValue({ cancel, done: Promise.resolve() });
});

const view = () => {
  if (screen.queryByRole("status", { name: "Loading" })) return "loading";
  if (screen.queryByRole("button", { name: "Sign In" })) return "sign-in";
  if (screen.queryByRole("button", { name: "Sign out" })) return "shell";
  return "none";
};

describe("AppRoot", () => {
  it("starts one restore when first shown and cancels it when it goes away", () => {
    const { unmount } = render(<AppRoot />);
    expect(restoreSession).toHaveBeenCalledTimes(1);
    expect(cancel).not.toHaveBeenCalled();
    unmount();
    expect(cancel).toHaveBeenCalledTimes(1);
  });

  it("shows only a spinner while loading", () => {
    render(<AppRoot />);
    const loading = screen.getByRole("status", { name: "Loading" });
    expect(loading).toHaveTextContent("");
    expect(loading.querySelectorAll("svg")).toHaveLength(1);
    expect(loading.querySelector("svg")).toHaveClass("animate-spin", "size-6", "text-muted-foreground");
  });

  it("chooses its view from the session record on every change", () => {
    render(<AppRoot />);
    expect(view()).toBe("loading");
    act(() => store().setLoading(false));
    expect(view()).toBe("sign-in");
    act(() => store().setAuth("t1", ada));
    expect(view()).toBe("shell");
    act(() => store().logout());
    expect(view()).toBe("sign-in");
  });

  it("shows the shell for a token even before the restore has ended", () => {
    render(<AppRoot />);
    act(() => authStore.setState({ token: "t1", user: { ...ada, id: "", name: "" }, isLoading: true }));
    expect(view()).toBe("loading");
    act(() => store().setLoading(false));
    expect(view()).toBe("shell");
  });

  it("remembers the e-mail each time the token changes to a non-null value", () => {
    render(<AppRoot />);
    act(() => store().setAuth("t1", { ...ada, name: "" }));
    expect(rememberEmail).toHaveBeenCalledTimes(1);
    act(() => store().setAuth("t1", ada)); // same token, new user record
    act(() => store().setOrganization({ name: "Riverside" }));
    expect(rememberEmail).toHaveBeenCalledTimes(1);
    act(() => store().logout());
    expect(rememberEmail).toHaveBeenCalledTimes(1);
    act(() => store().setAuth("t2", ada));
    expect(rememberEmail).toHaveBeenCalledTimes(2);
  });

  it("starts the shell afresh on the Upload tab after signing out and in again", async () => {
    const user = userEvent.setup();
    render(<AppRoot />);
    act(() => store().setAuth("t1", ada));
    await user.click(screen.getByRole("tab", { name: "History" }));
    expect(screen.getByRole("tab", { name: "History" })).toHaveAttribute("aria-selected", "true");
    act(() => store().logout());
    expect(view()).toBe("sign-in");
    act(() => store().setAuth("t2", ada));
    expect(screen.getByRole("tab", { name: "Upload" })).toHaveAttribute("aria-selected", "true");
  });

  it("shows an empty sign-in form again after a sign-out", async () => {
    const user = userEvent.setup();
    vi.mocked(signIn).mockResolvedValueOnce("Invalid password");
    render(<AppRoot />);
    act(() => store().setLoading(false));
    await user.type(screen.getByLabelText("Email"), "ada@clinic.com");
    await user.type(screen.getByLabelText("Password"), "pw");
    await user.click(screen.getByRole("button", { name: "Sign In" }));
    await screen.findByRole("alert");
    act(() => store().setAuth("t1", ada));
    act(() => store().logout());
    expect(screen.getByLabelText("Email")).toHaveValue("");
    expect(screen.getByLabelText("Password")).toHaveValue("");
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });

  it("starts the preferences once, and opens them on the loading view, the sign-in and the shell alike", async () => {
    const user = userEvent.setup();
    render(<AppRoot />);
    expect(appPreferences.start).toHaveBeenCalledTimes(1);
    for (const next of [() => {}, () => store().setLoading(false), () => store().setAuth("t1", ada)]) {
      act(next);
      act(() => emitHostEvent("open-preferences", {}));
      expect(screen.getByRole("dialog", { name: "Preferences" })).toBeInTheDocument();
      await user.keyboard("{Escape}");
      expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    }
    expect(appPreferences.start).toHaveBeenCalledTimes(1);
  });
});
