import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { listFilesCached, type CachedFileQuery } from "../cache/listingCache";
import { fileRecord } from "../test/records";
import { HistoryTab } from "./HistoryTab";

vi.mock("../cache/listingCache", () => ({ listFilesCached: vi.fn() }));
vi.mock("../service/api", () => ({ downloadFileObjectUrl: vi.fn(() => new Promise(() => {})) }));

const record = (name: string) => fileRecord(name, { patientId: "p7", patientName: "Anna Maria Smith" });
const pages = (total: number) => ({ totalPages: total });

// Each load waits for the test to answer it through the callbacks it was given.
let loads: CachedFileQuery[] = [];
beforeEach(() => {
  loads = [];
  vi.mocked(listFilesCached).mockReset();
  vi.mocked(listFilesCached).mockImplementation(async (query) => void loads.push(query));
});

const placeholder = () => screen.queryByTestId("history-placeholder");
const rowNames = () => screen.queryAllByText(/\.pdf$/).map((node) => node.textContent);

describe("HistoryTab", () => {
  it("pages through 30 at a time, keeping the old rows while the next page loads", async () => {
    const user = userEvent.setup();
    render(<HistoryTab onPatientClick={() => {}} />);
    expect(placeholder()).toBeInTheDocument();
    expect(loads.map((q) => [q.page, q.limit, q.patientId, q.type])).toEqual([[1, 30, undefined, undefined]]);

    act(() => loads[0].onCached!([record("cached.pdf")], pages(7)));
    expect(placeholder()).not.toBeInTheDocument();
    act(() => loads[0].onFresh!([record("one.pdf")], pages(7)));
    expect(rowNames()).toEqual(["one.pdf"]);
    expect(screen.getByText("Page 1 of 7")).toBeInTheDocument();

    await user.click(screen.getByRole("button", { name: "Next" }));
    expect(loads[0].signal!.cancelled).toBe(true);
    expect(loads[1].page).toBe(2);
    expect(placeholder()).not.toBeInTheDocument();
    expect(rowNames()).toEqual(["one.pdf"]);
    expect(screen.getByText("Page 2 of 7")).toBeInTheDocument();

    // Only the load of the current page changes the screen.
    act(() => loads[0].onFresh!([record("late.pdf")], pages(7)));
    expect(rowNames()).toEqual(["one.pdf"]);
    act(() => loads[1].onFresh!([record("two.pdf")], pages(7)));
    expect(rowNames()).toEqual(["two.pdf"]);
  });

  it.each([0, 1])("shows no pagination bar for %i pages", (total) => {
    render(<HistoryTab onPatientClick={() => {}} />);
    act(() => loads[0].onFresh!([record("only.pdf")], pages(total)));
    expect(screen.queryByRole("navigation", { name: "Pagination" })).not.toBeInTheDocument();
  });

  it("keeps stepping back when the page count shrinks below the current page", async () => {
    const user = userEvent.setup();
    render(<HistoryTab onPatientClick={() => {}} />);
    act(() => loads[0].onFresh!([record("one.pdf")], pages(3)));
    await user.click(screen.getByRole("button", { name: "Next" }));
    await user.click(screen.getByRole("button", { name: "Next" }));
    act(() => loads[2].onFresh!([], pages(2)));
    expect(screen.getByText("Page 3 of 2")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Next" })).toBeDisabled();
    await user.click(screen.getByRole("button", { name: "Previous" }));
    expect(loads[3].page).toBe(2);
  });

  it("reports failures on the console only, keeping what was shown", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const first = render(<HistoryTab onPatientClick={() => {}} />);
    act(() => loads[0].onError!("offline"));
    expect(error).toHaveBeenLastCalledWith("Failed to fetch files:", "offline");
    expect(screen.getByText("No uploads yet")).toBeInTheDocument();
    first.unmount();

    // After a page change the previous page's rows stay under the new page number.
    render(<HistoryTab onPatientClick={() => {}} />);
    act(() => loads[1].onFresh!([record("one.pdf")], pages(3)));
    await userEvent.click(screen.getByRole("button", { name: "Next" }));
    act(() => loads[2].onError!("offline"));
    expect(error).toHaveBeenCalledTimes(2);
    expect(rowNames()).toEqual(["one.pdf"]);
    expect(screen.getByText("Page 2 of 3")).toBeInTheDocument();
    error.mockRestore();
  });

  it("hands a row's patient to onPatientClick and cancels its load when left", async () => {
    const onPatientClick = vi.fn();
    const { unmount } = render(<HistoryTab onPatientClick={onPatientClick} />);
    act(() => loads[0].onFresh!([record("one.pdf")], pages(1)));
    await userEvent.click(screen.getByRole("button", { name: "Anna Maria Smith" }));
    expect(onPatientClick).toHaveBeenCalledWith("p7", "Anna Maria Smith");
    unmount();
    expect(loads[0].signal!.cancelled).toBe(true);
  });
});
