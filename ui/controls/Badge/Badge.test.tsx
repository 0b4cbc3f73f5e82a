import { render, screen } from "@testing-library/react";
import { Badge, type BadgeVariant } from ".";

describe("Badge", () => {
  it.each<[BadgeVariant | undefined, string, string]>([
    [undefined, "default", "bg-primary"],
    ["secondary", "secondary", "bg-secondary"],
    ["destructive", "destructive", "bg-destructive"],
    ["outline", "outline", "border-border"],
  ])("variant %s is marked %s", (variant, mark, fill) => {
    render(<Badge variant={variant}>Queued</Badge>);
    const badge = screen.getByText("Queued");
    expect(badge).toHaveAttribute("data-slot", "badge");
    expect(badge).toHaveAttribute("data-variant", mark);
    expect(badge).toHaveClass(fill);
  });
});
