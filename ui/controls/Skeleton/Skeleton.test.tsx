import { render } from "@testing-library/react";
import { Skeleton } from ".";

describe("Skeleton", () => {
  it("pulses in the accent grey at the caller's size", () => {
    const { container } = render(<Skeleton className="h-4 w-32" />);
    const block = container.firstChild as HTMLElement;
    expect(block).toHaveAttribute("data-slot", "skeleton");
    expect(block).toHaveClass("animate-pulse", "bg-accent", "rounded-md", "h-4", "w-32");
  });
});
