import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { SearchList, SearchListEmpty, SearchListGroup, SearchListInput, SearchListItem, SearchListItems } from ".";

function List({ rows, onSelect }: { rows: string[]; onSelect: (value: string) => void }) {
  return (
    <SearchList shouldFilter={false} label="Patients">
      <SearchListInput placeholder="Search patients..." />
      <SearchListItems>
        <SearchListEmpty>No patients found</SearchListEmpty>
        {rows.length > 0 && (
          <SearchListGroup>
            {rows.map((row) => (
              <SearchListItem key={row} value={row} onSelect={onSelect}>
                {row}
              </SearchListItem>
            ))}
          </SearchListGroup>
        )}
      </SearchListItems>
    </SearchList>
  );
}

describe("SearchList", () => {
  it("marks its parts and selects the highlighted row with the arrow keys and Return", async () => {
    const user = userEvent.setup();
    const onSelect = vi.fn();
    const { container } = render(<List rows={["Ada", "Bob", "Cy"]} onSelect={onSelect} />);
    expect(container.firstChild).toHaveAttribute("data-slot", "command");
    for (const slot of ["command-input-wrapper", "command-input", "command-list", "command-group", "command-item"])
      expect(container.querySelector(`[data-slot="${slot}"]`)).toBeInTheDocument();

    await user.click(screen.getByPlaceholderText("Search patients..."));
    expect(screen.getByRole("option", { name: "Ada" })).toHaveAttribute("data-selected", "true");
    await user.keyboard("{ArrowDown}{ArrowDown}{Enter}");
    expect(onSelect).toHaveBeenCalledWith("Cy");
  });

  it("keeps rows the caller supplies when its own filtering is off, and shows the empty line without rows", async () => {
    const user = userEvent.setup();
    const { rerender } = render(<List rows={["Ada"]} onSelect={() => {}} />);
    await user.type(screen.getByPlaceholderText("Search patients..."), "zzz");
    expect(screen.getByRole("option", { name: "Ada" })).toBeInTheDocument();
    rerender(<List rows={[]} onSelect={() => {}} />);
    expect(screen.getByText("No patients found")).toHaveAttribute("data-slot", "command-empty");
  });
});
