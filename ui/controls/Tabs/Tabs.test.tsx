import { useState } from "react";
import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { TabButton, TabList, TabPanel, Tabs } from ".";

function Typing({ label }: { label: string }) {
  return <input aria-label={label} />;
}

function Group({ variant }: { variant?: "default" | "contained" | "underline" }) {
  const [tab, setTab] = useState("one");
  return (
    <Tabs value={tab} onValueChange={setTab}>
      <TabList variant={variant} aria-label="Sections">
        <TabButton value="one">One</TabButton>
        <TabButton value="two">Two</TabButton>
        <TabButton value="three">Three</TabButton>
      </TabList>
      <TabPanel value="one">
        <Typing label="first" />
      </TabPanel>
      <TabPanel value="two">
        <Typing label="second" />
      </TabPanel>
      <TabPanel value="three">third</TabPanel>
    </Tabs>
  );
}

describe("Tabs", () => {
  it("marks every part with its slot and the list with its variant", () => {
    const { container } = render(<Group variant="underline" />);
    expect(container.firstChild).toHaveAttribute("data-slot", "tabs");
    expect(screen.getByRole("tablist")).toHaveAttribute("data-slot", "tabs-list");
    expect(screen.getByRole("tablist")).toHaveAttribute("data-variant", "underline");
    for (const tab of screen.getAllByRole("tab")) expect(tab).toHaveAttribute("data-slot", "tabs-trigger");
    expect(screen.getByRole("tabpanel")).toHaveAttribute("data-slot", "tabs-content");
  });

  it("defaults to the default list variant", () => {
    render(<Group />);
    expect(screen.getByRole("tablist")).toHaveAttribute("data-variant", "default");
  });

  it("moves and selects with the Left and Right arrow keys, wrapping around", async () => {
    const user = userEvent.setup();
    render(<Group />);
    await user.click(screen.getByRole("tab", { name: "One" }));
    await user.keyboard("{ArrowRight}");
    expect(screen.getByRole("tab", { name: "Two" })).toHaveFocus();
    expect(screen.getByRole("tab", { name: "Two" })).toHaveAttribute("aria-selected", "true");
    expect(screen.getByLabelText("second")).toBeInTheDocument();
    await user.keyboard("{ArrowLeft}{ArrowLeft}");
    expect(screen.getByRole("tab", { name: "Three" })).toHaveAttribute("aria-selected", "true");
    expect(screen.getByText("third")).toBeVisible();
  });

  it("discards a panel's content when another tab is chosen and builds it anew on return", async () => {
    const user = userEvent.setup();
    render(<Group />);
    await user.type(screen.getByLabelText("first"), "typed");
    expect(screen.getByLabelText("first")).toHaveValue("typed");
    await user.click(screen.getByRole("tab", { name: "Two" }));
    expect(screen.queryByLabelText("first")).not.toBeInTheDocument();
    await user.click(screen.getByRole("tab", { name: "One" }));
    expect(screen.getByLabelText("first")).toHaveValue("");
  });
});
