import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { FolderWithFiles } from "../host/watchFolders";
import { ExistingFilesDialog } from "./ExistingFilesDialog";

const folder = (overrides: Partial<FolderWithFiles> = {}): FolderWithFiles => ({
  token: "t1",
  name: "Scanner export",
  files: 3,
  more: false,
  broad: false,
  ...overrides,
});

function ask(existing: FolderWithFiles) {
  const onChoose = vi.fn();
  const onCancel = vi.fn();
  render(<ExistingFilesDialog existing={existing} onChoose={onChoose} onCancel={onCancel} />);
  return { onChoose, onCancel };
}

describe("given a folder to watch that holds files already", () => {
  it("offers only new files by default, with the focus on that choice, and Enter takes it", async () => {
    const { onChoose } = ask(folder());
    expect(screen.getByRole("dialog", { name: "Watch “Scanner export”" })).toHaveTextContent(
      "This folder already holds 3 files.",
    );
    const onlyNew = screen.getByRole("radio", { name: "Only files added from now on" });
    expect(onlyNew).toBeChecked();
    expect(onlyNew).toHaveFocus();
    await userEvent.keyboard("{Enter}");
    expect(onChoose).toHaveBeenCalledWith(false);
  });

  it("takes the files there too when asked, without a second question for a small folder", async () => {
    const { onChoose } = ask(folder());
    await userEvent.click(screen.getByRole("radio", { name: "Also the 3 files already there" }));
    await userEvent.click(screen.getByRole("button", { name: "Watch folder" }));
    expect(onChoose).toHaveBeenCalledWith(true);
  });

  it.each([
    ["past 1,000 files", folder({ files: 1001, more: true }), "more than 1,000", "“Scanner export”"],
    ["the home folder", folder({ name: "dr", files: 12, broad: true }), "12", "your home folder"],
    ["the root", folder({ name: "/", files: 1001, more: true, broad: true }), "more than 1,000", "the whole disk"],
  ])("asks again with the count for %s, the safe answer first", async (_, existing, count, where) => {
    const { onChoose } = ask(existing);
    await userEvent.click(screen.getByRole("radio", { name: `Also the ${count} files already there` }));
    await userEvent.click(screen.getByRole("button", { name: "Watch folder" }));
    expect(onChoose).not.toHaveBeenCalled();
    expect(screen.getByRole("dialog")).toHaveTextContent(`are already in ${where}`);
    expect(screen.getByRole("button", { name: "Only files added from now on" })).toHaveFocus();
    await userEvent.click(screen.getByRole("button", { name: `Also the ${count} files already there` }));
    expect(onChoose).toHaveBeenCalledWith(true);
  });

  it("adds nothing when closed with Escape", async () => {
    const { onChoose, onCancel } = ask(folder());
    await userEvent.keyboard("{Escape}");
    expect(onCancel).toHaveBeenCalled();
    expect(onChoose).not.toHaveBeenCalled();
  });
});
