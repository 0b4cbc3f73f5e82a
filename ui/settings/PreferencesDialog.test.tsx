import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { emitHostEvent } from "../host/events";
import type { Preferences, PreferencesKeeper } from "./preferences";
import { PreferencesDialog } from "./PreferencesDialog";

function keeperWith(kept: Preferences, save: (preferences: Preferences) => Promise<void> = async () => {}) {
  let current = kept;
  const keeper: PreferencesKeeper & { save: ReturnType<typeof vi.fn> } = {
    current: () => current,
    start: async () => {},
    save: vi.fn(async (preferences: Preferences) => {
      await save(preferences);
      current = preferences;
    }),
  };
  return keeper;
}

function setUp(kept: Preferences = { filesAtOnce: 4, uploadLimitMbit: null }, save?: () => Promise<void>) {
  const keeper = keeperWith(kept, save);
  render(
    <>
      <button type="button">Elsewhere</button>
      <PreferencesDialog keeper={keeper} />
    </>,
  );
  screen.getByRole("button", { name: "Elsewhere" }).focus();
  const open = () => act(() => emitHostEvent("open-preferences", {}));
  return { keeper, open };
}

const filesAtOnce = () => screen.getByRole("combobox", { name: "Files sent at once" });
const limitBox = () => screen.getByRole("checkbox", { name: "Limit upload speed" });
const limitField = () => screen.getByRole("textbox", { name: "Upload speed limit in Mbit/s" });

describe("given the host asks for the preferences", () => {
  it("opens them with what is kept, the focus on the first setting, and Escape closes them where the focus was", async () => {
    const { open, keeper } = setUp({ filesAtOnce: 2, uploadLimitMbit: 2.5 });
    open();
    expect(screen.getByRole("dialog", { name: "Preferences" })).toBeInTheDocument();
    expect(filesAtOnce()).toHaveValue("2");
    expect(filesAtOnce()).toHaveFocus();
    expect(limitBox()).toBeChecked();
    expect(limitField()).toHaveValue("2.5");
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Elsewhere" })).toHaveFocus();
    expect(keeper.save).not.toHaveBeenCalled();
  });

  it("offers 1 to 6 files at once, with no limit and its field off by default", () => {
    const { open } = setUp();
    open();
    expect([...filesAtOnce().querySelectorAll("option")].map((option) => option.textContent)).toEqual([
      "1",
      "2",
      "3",
      "4",
      "5",
      "6",
    ]);
    expect(filesAtOnce()).toHaveValue("4");
    expect(limitBox()).not.toBeChecked();
    expect(limitField()).toBeDisabled();
  });

  it("saves both settings by the keyboard alone: the limit's field takes the focus when the limit is turned on", async () => {
    const { open, keeper } = setUp();
    open();
    await userEvent.selectOptions(filesAtOnce(), "6");
    await userEvent.tab();
    expect(limitBox()).toHaveFocus();
    await userEvent.keyboard(" ");
    expect(limitField()).toHaveFocus();
    await userEvent.keyboard("2,5{Enter}");
    expect(keeper.save).toHaveBeenCalledWith({ filesAtOnce: 6, uploadLimitMbit: 2.5 });
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
  });

  it.each([
    ["", "Enter the speed limit in Mbit/s, such as 10."],
    ["0", "The speed limit must be more than 0 Mbit/s."],
    ["ten", "Enter the speed limit as a number of Mbit/s, such as 10 or 2.5."],
  ])("keeps the dialog open for a limit of %j, saying why by the field", async (typed, error) => {
    const { open, keeper } = setUp();
    open();
    await userEvent.click(limitBox());
    if (typed) await userEvent.type(limitField(), typed);
    await userEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(keeper.save).not.toHaveBeenCalled();
    expect(limitField()).toHaveAccessibleDescription(error);
    expect(limitField()).toHaveAttribute("aria-invalid", "true");
    expect(limitField()).toHaveFocus();
    // Typing again clears the complaint; turning the limit off saves without one.
    await userEvent.type(limitField(), "5");
    expect(limitField()).toHaveAttribute("aria-invalid", "false");
    await userEvent.click(limitBox());
    await userEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(keeper.save).toHaveBeenCalledWith({ filesAtOnce: 4, uploadLimitMbit: null });
  });

  it("says so and stays open when the store refuses them", async () => {
    const { open } = setUp(undefined, async () => {
      throw "Not saved: the disk is full";
    });
    open();
    await userEvent.selectOptions(filesAtOnce(), "1");
    await userEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(await screen.findByRole("alert")).toHaveTextContent(
      "The preferences could not be kept for the next start: Not saved: the disk is full",
    );
    expect(screen.getByRole("dialog", { name: "Preferences" })).toBeInTheDocument();
  });

  it("opens afresh each time, Cancel forgetting what was changed", async () => {
    const { open, keeper } = setUp({ filesAtOnce: 3, uploadLimitMbit: null });
    open();
    await userEvent.selectOptions(filesAtOnce(), "5");
    await userEvent.click(screen.getByRole("button", { name: "Cancel" }));
    open();
    expect(await screen.findByRole("dialog", { name: "Preferences" })).toBeInTheDocument();
    expect(filesAtOnce()).toHaveValue("3");
    // Asked again while open, it stays as it is.
    await userEvent.selectOptions(filesAtOnce(), "1");
    open();
    expect(filesAtOnce()).toHaveValue("1");
    expect(keeper.save).not.toHaveBeenCalled();
  });
});
