import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { TextInput } from ".";

describe("TextInput", () => {
  it("passes every attribute to the field", async () => {
    const onChange = vi.fn();
    render(<TextInput id="email" type="email" placeholder="a@b.c" required onChange={onChange} className="w-40" />);
    const field = screen.getByPlaceholderText("a@b.c");
    expect(field).toHaveAttribute("data-slot", "input");
    expect(field).toHaveAttribute("id", "email");
    expect(field).toHaveAttribute("type", "email");
    expect(field).toBeRequired();
    expect(field).toHaveClass("w-40");
    expect(field).not.toHaveClass("w-full");
    await userEvent.type(field, "x");
    expect(onChange).toHaveBeenCalled();
  });

  it("ignores typing while disabled", async () => {
    render(<TextInput aria-label="name" disabled defaultValue="kept" />);
    await userEvent.type(screen.getByLabelText("name"), "more");
    expect(screen.getByLabelText("name")).toHaveValue("kept");
  });
});
