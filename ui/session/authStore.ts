import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import type { Organization, User } from "../service/types";

/** The one record of who is signed in. Memory only: the token's persistent home is the keychain. */
export interface AuthStore {
  token: string | null;
  user: User | null;
  organization: Organization | null;
  /** The start-up restore has not ended yet; goes off once and stays off. */
  isLoading: boolean;
  setAuth: (token: string, user: User | null) => void;
  setOrganization: (organization: Organization | null) => void;
  setLoading: (isLoading: boolean) => void;
  logout: () => void;
}

export const initialAuthState = { token: null, user: null, organization: null, isLoading: true } as const;

// Subscribers receive (state, previous), so "token changed" is `state.token !== previous.token`; a setAuth
// with the same token replaces the user without that test firing.
export const authStore = createStore<AuthStore>()((set) => ({
  ...initialAuthState,
  setAuth: (token, user) => set({ token, user, isLoading: false }),
  setOrganization: (organization) => set({ organization }),
  setLoading: (isLoading) => set({ isLoading }),
  logout: () => set({ token: null, user: null, organization: null, isLoading: false }),
}));

/** Reads a slice of the session record and redraws the calling view whenever that slice changes. */
export function useAuthStore<T>(selector: (state: AuthStore) => T): T {
  return useStore(authStore, selector);
}
