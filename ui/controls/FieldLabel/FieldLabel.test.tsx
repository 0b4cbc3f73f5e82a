import { fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { TextInput } from "../TextInput";
import { FieldLabel } from ".";

describe("FieldLabel", () => {
  it("names its field and focuses it when clicked", async () => {
    render(
      <>
        <FieldLabel htmlFor="pw">Password</FieldLabel>
        <TextInput id="pw" type="password" />
      </>,
    );
    expect(screen.getByText("Password")).toHaveAttribute("data-slot", "label");
    await userEvent.click(screen.getByText("Password"));
    expect(screen.getByLabelText("Password")).toHaveFocus();
  });

  it("keeps a double click from selecting its text", () => {
    render(<FieldLabel htmlFor="x">Email</FieldLabel>);
    const label = screen.getByText("Email");
    expect(label).toHaveClass("select-none");
    expect(fireEvent.mouseDown(label, { detail: 1 })).toBe(true);
    expect(fireEvent.mouseDown(label, { detail: 2 })).toBe(false);
  });
});
