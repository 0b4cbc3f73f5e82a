import { useState } from "react";
import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { DialogDescription, DialogHeader, DialogTitle, ModalDialog } from ".";

function Owner({ onOpenChange }: { onOpenChange?: (open: boolean) => void }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button onClick={() => setOpen(true)}>Open</button>
      <ModalDialog
        open={open}
        onOpenChange={(next) => {
          onOpenChange?.(next);
          setOpen(next);
        }}
        className="sm:max-w-md"
      >
        <DialogHeader>
          <DialogTitle>Choose patient</DialogTitle>
          <DialogDescription>Pick one</DialogDescription>
        </DialogHeader>
        <input aria-label="Search" />
        <button>Pick</button>
      </ModalDialog>
    </>
  );
}

describe("ModalDialog", () => {
  it("is named by its title, marks its parts and starts focus at the first focusable element", async () => {
    const user = userEvent.setup();
    render(<Owner />);
    await user.click(screen.getByRole("button", { name: "Open" }));
    const dialog = screen.getByRole("dialog", { name: "Choose patient" });
    expect(dialog).toHaveAttribute("data-slot", "dialog-content");
    expect(dialog).toHaveAttribute("aria-modal", "true");
    expect(dialog).toHaveAccessibleDescription("Pick one");
    expect(document.querySelector('[data-slot="dialog-overlay"]')).toBeInTheDocument();
    for (const slot of ["dialog-header", "dialog-title", "dialog-description", "dialog-close"])
      expect(dialog.querySelector(`[data-slot="${slot}"]`)).toBeInTheDocument();
    expect(screen.getByLabelText("Search")).toHaveFocus();
  });

  it("keeps Tab inside the panel", async () => {
    const user = userEvent.setup();
    render(<Owner />);
    await user.click(screen.getByRole("button", { name: "Open" }));
    const dialog = screen.getByRole("dialog");
    for (let i = 0; i < 4; i++) {
      await user.tab();
      expect(dialog).toContainElement(document.activeElement as HTMLElement);
    }
  });

  it.each([
    ["Escape", async (user: ReturnType<typeof userEvent.setup>) => user.keyboard("{Escape}")],
    [
      "the close button",
      async (user: ReturnType<typeof userEvent.setup>) => user.click(screen.getByRole("button", { name: "Close" })),
    ],
  ])("asks the owner to close on %s and gives focus back", async (_, close) => {
    const user = userEvent.setup();
    const onOpenChange = vi.fn();
    render(<Owner onOpenChange={onOpenChange} />);
    const opener = screen.getByRole("button", { name: "Open" });
    await user.click(opener);
    await close(user);
    expect(onOpenChange).toHaveBeenCalledWith(false);
    await waitFor(() => expect(screen.queryByRole("dialog")).not.toBeInTheDocument());
    // Focus goes back once the panel has gone, one task after it unmounts.
    await waitFor(() => expect(opener).toHaveFocus());
  });

  it("asks the owner to close on a click on the overlay", async () => {
    const user = userEvent.setup();
    const onOpenChange = vi.fn();
    render(<Owner onOpenChange={onOpenChange} />);
    await user.click(screen.getByRole("button", { name: "Open" }));
    await user.click(document.querySelector('[data-slot="dialog-overlay"]') as HTMLElement);
    expect(onOpenChange).toHaveBeenCalledWith(false);
  });
});
