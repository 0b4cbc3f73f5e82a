import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { PaginationBar } from "./PaginationBar";

describe("PaginationBar", () => {
  // The shrink case: the service now counts fewer pages than the one on screen.
  it.each([
    { page: 1, totalPages: 7, text: "Page 1 of 7", previous: false, next: true },
    { page: 2, totalPages: 7, text: "Page 2 of 7", previous: true, next: true },
    { page: 7, totalPages: 7, text: "Page 7 of 7", previous: true, next: false },
    { page: 3, totalPages: 2, text: "Page 3 of 2", previous: true, next: false },
  ])("$text: Previous enabled $previous, Next enabled $next", async ({ page, totalPages, text, previous, next }) => {
    const onPageChange = vi.fn();
    render(<PaginationBar page={page} totalPages={totalPages} onPageChange={onPageChange} />);
    expect(screen.getByText(text)).toBeInTheDocument();
    const buttons = [
      { button: screen.getByRole("button", { name: "Previous" }), enabled: previous, target: page - 1 },
      { button: screen.getByRole("button", { name: "Next" }), enabled: next, target: page + 1 },
    ];
    for (const { button, enabled, target } of buttons) {
      expect(button).toHaveAttribute("data-variant", "outline");
      expect(button).toHaveAttribute("data-size", "sm");
      if (!enabled) {
        expect(button).toBeDisabled();
        continue;
      }
      await userEvent.click(button);
      expect(onPageChange).toHaveBeenLastCalledWith(target);
    }
  });

  it("hands the focus to the other button when the one pressed turns disabled on the first or last page", async () => {
    const user = userEvent.setup();
    const { rerender } = render(<PaginationBar page={1} totalPages={2} onPageChange={() => {}} />);
    const previous = screen.getByRole("button", { name: "Previous" });
    const next = screen.getByRole("button", { name: "Next" });
    await user.tab();
    expect(next).toHaveFocus();
    await user.keyboard("{Enter}");
    rerender(<PaginationBar page={2} totalPages={2} onPageChange={() => {}} />);
    expect(previous).toHaveFocus();
    await user.keyboard("{Enter}");
    rerender(<PaginationBar page={1} totalPages={2} onPageChange={() => {}} />);
    expect(next).toHaveFocus();
  });
});
