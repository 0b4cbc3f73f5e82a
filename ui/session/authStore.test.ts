import { act, renderHook } from "@testing-library/react";
import { authStore, initialAuthState, useAuthStore } from "./authStore";

const ann = { id: "u1", name: "Ann", email: "ann@example.org", image: null };

beforeEach(() => authStore.setState(initialAuthState));

describe("AuthStore", () => {
  it("starts signed out and loading", () => {
    expect(authStore.getState()).toMatchObject({ token: null, user: null, organization: null, isLoading: true });
  });

  it("tells observers at once; the same token again changes only the user", () => {
    const seen: Array<[string | null, string | null, string | undefined]> = [];
    const stop = authStore.subscribe((state, previous) => seen.push([previous.token, state.token, state.user?.name]));
    authStore.getState().setAuth("t1", { ...ann, name: "" });
    expect(seen).toEqual([[null, "t1", ""]]);
    authStore.getState().setAuth("t1", ann);
    expect(seen[1]).toEqual(["t1", "t1", "Ann"]);
    expect(authStore.getState().isLoading).toBe(false);
    stop();
  });

  it("logout while still loading switches loading off and clears the session", () => {
    authStore.getState().setOrganization({ name: "Clinic" });
    authStore.getState().logout();
    expect(authStore.getState()).toMatchObject({ token: null, user: null, organization: null, isLoading: false });
  });

  it("keeps an organisation set while signed out", () => {
    authStore.getState().setOrganization({ name: "Clinic" });
    expect(authStore.getState()).toMatchObject({ token: null, organization: { name: "Clinic" }, isLoading: true });
  });

  it("redraws a view reading the record when its slice changes", () => {
    const { result } = renderHook(() => useAuthStore((s) => s.user?.email ?? null));
    expect(result.current).toBeNull();
    act(() => authStore.getState().setAuth("t", ann));
    expect(result.current).toBe("ann@example.org");
  });
});
