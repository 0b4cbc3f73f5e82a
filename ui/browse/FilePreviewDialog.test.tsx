import { fireEvent, render, screen, within } from "@testing-library/react";
import type { FileRecord } from "../service/types";
import { FilePreviewDialog } from "./FilePreviewDialog";
import { zoomedScale } from "./ZoomPanView";

const file: FileRecord = {
  id: "f1",
  name: "jaw-left.jpg",
  size: 1280,
  mimeType: "image/jpeg",
  type: "photo",
  createdAt: "2025-03-05T12:00:00Z",
};

describe("zoom steps", () => {
  it.each([
    [1, 0.5, 1.649],
    [1.649, 0.5, 2.719],
    [2.719, 0.5, 4.483],
    [4.483, 0.5, 5],
    [5, 0.5, 5],
    [1, -0.5, 0.607],
    [0.607, -0.5, 0.5],
    [1, 0.7, 2.014],
  ])("from %d by e^%d gives %d", (scale, exponent, next) => {
    expect(zoomedScale(scale, exponent)).toBe(next);
  });
});

describe("FilePreviewDialog", () => {
  it("shows the picture with its details and zooms by the toolbar", () => {
    render(<FilePreviewDialog file={file} previewUrl="blob:x" open onOpenChange={() => {}} />);
    const dialog = screen.getByRole("dialog", { name: "jaw-left.jpg" });
    expect(dialog).toHaveAccessibleDescription("Preview of jaw-left.jpg");
    expect(within(dialog).getByRole("img", { name: "jaw-left.jpg" })).toHaveAttribute("src", "blob:x");
    for (const text of ["1.3 KB", "image/jpeg", "05 Mar 2025"])
      expect(within(dialog).getByText(text)).toBeInTheDocument();

    const view = dialog.querySelector("[data-scale]")!;
    const press = (name: string, times = 1) => {
      for (let i = 0; i < times; i++) fireEvent.click(screen.getByRole("button", { name }));
      return view.getAttribute("data-scale");
    };
    expect(press("Zoom in")).toBe("1.649");
    expect(press("Zoom in", 4)).toBe("5");
    expect(press("Reset zoom")).toBe("1");
    expect(press("Zoom out", 2)).toBe("0.5");
  });

  it("zooms in, out and back with +, - and 0 wherever the focus is inside it, and leaves modified keys alone", () => {
    render(<FilePreviewDialog file={file} previewUrl="blob:x" open onOpenChange={() => {}} />);
    const dialog = screen.getByRole("dialog");
    const view = dialog.querySelector("[data-scale]")!;
    const key = (key: string, extra = {}) => {
      fireEvent.keyDown(document.activeElement!, { key, ...extra });
      return view.getAttribute("data-scale");
    };
    expect(dialog).toContainElement(document.activeElement as HTMLElement);
    expect(key("+")).toBe("1.649");
    expect(key("=")).toBe("2.719");
    expect(key("-")).toBe("1.649");
    expect(key("0")).toBe("1");
    expect(key("+", { ctrlKey: true })).toBe("1");
    expect(screen.getByRole("button", { name: "Zoom in" })).toHaveAttribute("aria-keyshortcuts", "+");
  });

  it("shows the web view's text for a date it cannot read", () => {
    render(
      <FilePreviewDialog file={{ ...file, createdAt: "soon" }} previewUrl="blob:x" open onOpenChange={() => {}} />,
    );
    expect(screen.getByText("Invalid Date")).toBeInTheDocument();
  });
});
