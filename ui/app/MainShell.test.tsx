import { useEffect, useState } from "react";
import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { authStore, initialAuthState } from "../session/authStore";
import { signOut } from "../session/session";
import type { User } from "../service/types";
import { MainShell } from "./MainShell";
import { emitHostEvent } from "../host/events";

vi.mock("../session/session", () => ({ signOut: vi.fn(async () => {}) }));

// Stand-ins for the tabs: each keeps typed text (to see it discarded) and drives the shell's routing.
vi.mock("../upload/UploadTab", () => ({
  UploadTab: ({ onPatientClick }: { onPatientClick: (id: string, name: string) => void }) => (
    <div>
      <input aria-label="upload note" />
      <button onClick={() => onPatientClick("p7", "Grace Hopper")}>Grace Hopper</button>
    </div>
  ),
}));
vi.mock("../browse/HistoryTab", () => ({
  HistoryTab: ({ onPatientClick }: { onPatientClick: (id: string, name: string) => void }) => (
    <button onClick={() => onPatientClick("p9", "Alan Turing")}>Alan Turing</button>
  ),
}));
vi.mock("../browse/PatientsTab", () => ({
  PatientsTab: function PatientsTab({
    autoSelectPatient,
    onAutoSelectHandled,
  }: {
    autoSelectPatient: { id: string; name: string } | null;
    onAutoSelectHandled: () => void;
  }) {
    const [open, setOpen] = useState<string | null>(null);
    useEffect(() => {
      if (autoSelectPatient) {
        setOpen(`${autoSelectPatient.id} ${autoSelectPatient.name}`);
        onAutoSelectHandled();
      }
    }, [autoSelectPatient, onAutoSelectHandled]);
    return <p>{open ? `Patient ${open}` : "Patient list"}</p>;
  },
}));

const header = () => screen.getByRole("banner");
const tab = (name: string) => screen.getByRole("tab", { name });

function signedInAs(user: User | null) {
  authStore.setState({ ...initialAuthState, token: "t1", user, isLoading: false });
}

beforeEach(() => authStore.setState({ ...initialAuthState }));

describe("MainShell header", () => {
  it.each<[string, User | null, string]>([
    ["the user's name", { id: "u", name: "Ada Lovelace", email: "ada@clinic.com", image: null }, "Ada Lovelace"],
    ["the e-mail when the name is empty", { id: "", name: "", email: "ada@clinic.com", image: null }, "ada@clinic.com"],
    [
      "the e-mail when the name is missing",
      { id: "u", email: "ada@clinic.com", image: null } as unknown as User,
      "ada@clinic.com",
    ],
    ["nothing without a user", null, ""],
  ])("shows %s", (_, user, shown) => {
    signedInAs(user);
    render(<MainShell />);
    expect(within(header()).getByTestId("user-name")).toHaveTextContent(shown === "" ? /^$/ : shown);
  });

  it("replaces the provisional e-mail with the name and shows the organisation when it arrives", () => {
    signedInAs({ id: "", name: "", email: "ada@clinic.com", image: null });
    render(<MainShell />);
    expect(within(header()).getByRole("heading", { name: "Tarnwick Uploader" })).toBeInTheDocument();
    expect(within(header()).queryByTestId("organization-name")).not.toBeInTheDocument();
    act(() =>
      authStore.getState().setAuth("t1", { id: "u", name: "Ada Lovelace", email: "ada@clinic.com", image: null }),
    );
    expect(within(header()).getByTestId("user-name")).toHaveTextContent("Ada Lovelace");
    act(() => authStore.getState().setOrganization({ name: "Riverside Dental" }));
    expect(within(header()).getByTestId("organization-name")).toHaveTextContent("Riverside Dental");
  });

  it("signs out from a labelled ghost icon button without asking", async () => {
    signedInAs({ id: "u", name: "Ada", email: "ada@clinic.com", image: null });
    render(<MainShell />);
    const button = within(header()).getByRole("button", { name: "Sign out" });
    expect(button).toHaveAttribute("data-variant", "ghost");
    expect(button).toHaveAttribute("data-size", "icon-xs");
    expect(button).toHaveTextContent("");
    expect(button).not.toHaveAttribute("title");
    await userEvent.click(button);
    expect(signOut).toHaveBeenCalledTimes(1);
  });
});

describe("MainShell sign-out while the queue cannot be saved", () => {
  afterEach(() => act(() => emitHostEvent("queue-saving", { saved: true, filesAtRisk: 0 })));

  it("asks first while files only memory holds wait, and signs out only when told to", async () => {
    vi.mocked(signOut).mockClear();
    signedInAs({ id: "u", name: "Ada", email: "ada@clinic.com", image: null });
    render(<MainShell />);
    act(() => emitHostEvent("queue-saving", { saved: false, cause: "Not saved: the disk is full", filesAtRisk: 3 }));
    await userEvent.click(within(header()).getByRole("button", { name: "Sign out" }));
    const dialog = screen.getByRole("dialog", { name: "Sign out and lose files not yet sent?" });
    expect(dialog).toHaveTextContent("Not saved: the disk is full. 3 files not yet sent will be lost");
    await userEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(signOut).not.toHaveBeenCalled();
    await userEvent.click(within(header()).getByRole("button", { name: "Sign out" }));
    await userEvent.click(screen.getByRole("button", { name: "Sign Out Anyway" }));
    expect(signOut).toHaveBeenCalledTimes(1);
  });
});

describe("MainShell tabs", () => {
  beforeEach(() => signedInAs({ id: "u", name: "Ada", email: "ada@clinic.com", image: null }));

  it("offers Upload, History and Patients in that order as underline tabs, Upload first selected", () => {
    render(<MainShell />);
    expect(screen.getByRole("tablist")).toHaveAttribute("data-variant", "underline");
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(["Upload", "History", "Patients"]);
    for (const t of screen.getAllByRole("tab")) expect(t.querySelector("svg")).toBeInTheDocument();
    expect(tab("Upload")).toHaveAttribute("aria-selected", "true");
  });

  it("discards a tab's content when another is chosen", async () => {
    const user = userEvent.setup();
    render(<MainShell />);
    await user.type(screen.getByLabelText("upload note"), "half-typed");
    await user.click(tab("History"));
    expect(screen.queryByLabelText("upload note")).not.toBeInTheDocument();
    await user.click(tab("Upload"));
    expect(screen.getByLabelText("upload note")).toHaveValue("");
  });

  it.each([
    ["Upload", "Upload", "Grace Hopper", "p7 Grace Hopper"],
    ["History", "History", "Alan Turing", "p9 Alan Turing"],
  ])("opens a patient clicked in the %s tab once in the Patients tab", async (_, from, patient, shown) => {
    const user = userEvent.setup();
    render(<MainShell />);
    await user.click(tab(from));
    await user.click(screen.getByRole("button", { name: patient }));
    expect(tab("Patients")).toHaveAttribute("aria-selected", "true");
    expect(screen.getByText(`Patient ${shown}`)).toBeInTheDocument();

    await user.click(tab("Upload"));
    await user.click(tab("Patients"));
    expect(screen.getByText("Patient list")).toBeInTheDocument();
  });
});
