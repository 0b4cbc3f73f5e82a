import { render, screen } from "@testing-library/react";
import { ScrollArea } from ".";

describe("ScrollArea", () => {
  it("holds its content in a marked viewport inside a marked region", () => {
    const { container } = render(
      <ScrollArea className="h-40">
        <p>row</p>
      </ScrollArea>,
    );
    const region = container.firstChild as HTMLElement;
    expect(region).toHaveAttribute("data-slot", "scroll-area");
    expect(region).toHaveClass("h-40");
    const viewport = screen.getByText("row").closest("[data-slot]");
    expect(viewport).toHaveAttribute("data-slot", "scroll-area-viewport");
    expect(region).toContainElement(viewport as HTMLElement);
  });
});
