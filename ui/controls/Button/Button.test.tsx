import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { Button, type ButtonSize, type ButtonVariant } from ".";

const variants: ButtonVariant[] = [
  "default",
  "destructive",
  "outline",
  "secondary",
  "ghost",
  "link",
  "gradient",
  "accent-pill",
];
const sizes: ButtonSize[] = ["default", "xs", "sm", "lg", "xl", "icon", "icon-xs", "icon-sm", "icon-lg"];

describe("Button", () => {
  it("defaults to the default variant and size", () => {
    render(<Button>Go</Button>);
    const button = screen.getByRole("button", { name: "Go" });
    expect(button).toHaveAttribute("data-slot", "button");
    expect(button).toHaveAttribute("data-variant", "default");
    expect(button).toHaveAttribute("data-size", "default");
    expect(button).toHaveClass("h-9", "px-4", "rounded-full", "bg-primary");
  });

  // Every variant meets every size once, without running the whole cross product.
  it.each(variants.map((variant, i) => [variant, sizes[i]] as const).concat([["default", "icon-lg"]]))(
    "marks variant %s and size %s, and when disabled ignores clicks",
    async (variant, size) => {
      const onClick = vi.fn();
      render(
        <Button variant={variant} size={size} disabled onClick={onClick}>
          x
        </Button>,
      );
      const button = screen.getByRole("button");
      expect(button).toHaveAttribute("data-variant", variant);
      expect(button).toHaveAttribute("data-size", size);
      expect(button).toHaveClass("disabled:opacity-50", "disabled:pointer-events-none");
      await userEvent.click(button).catch(() => {});
      expect(onClick).not.toHaveBeenCalled();
    },
  );

  it("lets the caller's classes win over its own", () => {
    render(
      <Button size="sm" className="h-12 bg-red-500">
        x
      </Button>,
    );
    const button = screen.getByRole("button");
    expect(button).toHaveClass("h-12", "bg-red-500", "px-3");
    expect(button).not.toHaveClass("h-8");
    expect(button).not.toHaveClass("bg-primary");
  });

  it("uses the violet accent for the accent pill", () => {
    render(<Button variant="accent-pill">Sign In</Button>);
    expect(screen.getByRole("button")).toHaveClass("bg-accent-600", "hover:bg-accent-500", "text-white");
  });
});
