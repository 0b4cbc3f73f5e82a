import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { listPatientsCached, type CachedPatientQuery } from "../cache/listingCache";
import type { Patient } from "../service/types";
import { PatientPicker } from "./PatientPicker";

vi.mock("../cache/listingCache", () => ({ listPatientsCached: vi.fn() }));

// Each load is held here so a test answers it when it likes, cached page first, as the cache does.
let loads: CachedPatientQuery[] = [];
const listMock = vi.mocked(listPatientsCached);

const patient = (id: string, firstName: string, lastName: string, externalId?: string | null): Patient => ({
  id,
  firstName,
  lastName,
  externalId,
  orderCount: 0,
});
const ada = patient("p1", "Ada", "Lovelace", "A-17");
const alan = patient("p2", "Alan", "Turing", "");
const pagination = { totalPages: 1 };

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  loads = [];
  listMock.mockReset();
  listMock.mockImplementation(async (query) => {
    loads.push(query);
  });
});
afterEach(() => vi.useRealTimers());

function Harness({
  onSelect = () => {},
  onOpenChange = () => {},
}: {
  onSelect?: (patient: Patient) => void;
  onOpenChange?: (open: boolean) => void;
}) {
  const [open, setOpen] = useState(true);
  return (
    <>
      <button onClick={() => setOpen(true)}>reopen</button>
      <PatientPicker
        open={open}
        onSelect={onSelect}
        onOpenChange={(next) => {
          onOpenChange(next);
          setOpen(next);
        }}
      />
    </>
  );
}

// Like the cache, a cancelled load reports nothing.
const answer = (index: number, kind: "onCached" | "onFresh" | "onError", data: Patient[] = []) =>
  act(() => {
    const load = loads[index];
    if (load.signal?.cancelled) return;
    if (kind === "onError") load.onError!("offline");
    else load[kind]!(data, pagination);
  });

const user = (delay = 0) => userEvent.setup({ delay, advanceTimers: vi.advanceTimersByTime });

describe("PatientPicker", () => {
  it("shows the cached page, then the fresh one, with IDs only where there is one", async () => {
    render(<Harness />);
    expect(screen.getByRole("dialog", { name: "Select Patient" })).toBeInTheDocument();
    expect(screen.getByText("Choose which patient these files belong to")).toBeInTheDocument();
    expect(screen.getByPlaceholderText("Search patients...")).toHaveFocus();
    expect(screen.getByText("Searching...")).toBeInTheDocument();
    expect(loads.map((q) => [q.page, q.limit, q.search])).toEqual([[1, 20, ""]]);

    answer(0, "onCached", [ada]);
    expect(screen.getByText("Ada Lovelace")).toBeInTheDocument();
    answer(0, "onFresh", [ada, alan]);
    expect(screen.getByText("ID: A-17")).toBeInTheDocument();
    expect(screen.getByText("Alan Turing").parentElement!.textContent).toBe("Alan Turing");
  });

  it("searches once for the whole term, 300 ms after the last keystroke, untrimmed", async () => {
    render(<Harness />);
    answer(0, "onFresh", [ada]);
    await user(50).type(screen.getByPlaceholderText("Search patients..."), "Ad ");
    expect(loads).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(300));
    expect(loads.map((q) => q.search)).toEqual(["", "Ad "]);
    // The old rows stay while the new term loads.
    expect(screen.getByText("Ada Lovelace")).toBeInTheDocument();
    answer(1, "onFresh", []);
    expect(screen.getByText("No patients found.")).toBeInTheDocument();
  });

  it("chooses the highlighted row with Enter: the choice first, then the close", async () => {
    const calls: string[] = [];
    render(<Harness onSelect={(p) => calls.push(`select ${p.id}`)} onOpenChange={(o) => calls.push(`open ${o}`)} />);
    answer(0, "onFresh", [ada, alan]);
    await user().keyboard("{ArrowDown}{Enter}");
    expect(calls).toEqual(["select p2", "open false"]);
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
  });

  it("is dismissed by Escape without a choice, and reopens with an empty search for the empty term", async () => {
    const onSelect = vi.fn();
    const onOpenChange = vi.fn();
    render(<Harness onSelect={onSelect} onOpenChange={onOpenChange} />);
    answer(0, "onFresh", [ada]);
    const u = user();
    await u.type(screen.getByPlaceholderText("Search patients..."), "zz");
    await act(() => vi.advanceTimersByTimeAsync(300));
    await u.keyboard("{Escape}");
    expect(onOpenChange).toHaveBeenCalledWith(false);
    expect(onSelect).not.toHaveBeenCalled();
    // Closing cancels the load the search had started.
    expect(loads[1].signal?.cancelled).toBe(true);

    await u.click(screen.getByText("reopen"));
    expect(screen.getByPlaceholderText("Search patients...")).toHaveValue("");
    expect(loads.map((q) => q.search)).toEqual(["", "zz", ""]);
    expect(screen.getByText("Ada Lovelace")).toBeInTheDocument();
  });

  it("ends the search on a failure with nothing cached", async () => {
    render(<Harness />);
    answer(0, "onError");
    expect(screen.getByText("No patients found.")).toBeInTheDocument();
  });
});
