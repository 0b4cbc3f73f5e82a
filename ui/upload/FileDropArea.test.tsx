import { act, fireEvent, render, screen } from "@testing-library/react";
import { emitHostEvent, type HostEventName, type HostEvents } from "../host/events";
import { ACCEPTED_FILES_DESCRIPTION, FileDropArea } from "./FileDropArea";
import { UploadQueuePanel } from "./UploadQueuePanel";
import { setQueue } from "../test/queue";

function sized(name: string, type: string, size: number): File {
  const file = new File(["x"], name, { type });
  Object.defineProperty(file, "size", { value: size });
  return file;
}

// The shape of a drop as the web view hands it to the page.
function transfer(files: File[]) {
  return {
    files,
    types: ["Files"],
    items: files.map((file) => ({
      kind: "file",
      type: file.type,
      getAsFile: () => file,
      webkitGetAsEntry: () => null,
    })),
    dropEffect: "none",
  };
}

async function drop(target: Element, files: File[]) {
  await act(async () => {
    fireEvent.drop(target, { dataTransfer: transfer(files) });
  });
}

const AREA_NAME = "Drag & drop files here or click to browse. Images, PDFs, STL, DICOM, ZIP (max 25MB)";
// A refusal notice inside the zone adds to its name.
const zone = () => screen.getByRole("button", { name: (name) => name.startsWith(AREA_NAME) });

describe("FileDropArea", () => {
  it("is one button named by its text, describing what it takes, with the dialog's input out of reach", () => {
    const { container } = render(
      <>
        <FileDropArea onFilesDropped={() => {}} />
        <FileDropArea variant="strip" onFilesDropped={() => {}} />
      </>,
    );
    const strip = screen.getByRole("button", { name: "Drop files or click to upload" });
    for (const button of [zone(), strip]) {
      expect(button).toHaveAccessibleDescription(ACCEPTED_FILES_DESCRIPTION);
      expect(button).toHaveAttribute("tabindex", "0");
    }
    expect(ACCEPTED_FILES_DESCRIPTION).toMatch(/images.*PDF.*Word.*STL.*DICOM.*ZIP.*25 MB/);
    for (const input of container.querySelectorAll("input[type=file]")) {
      expect(input).toHaveAttribute("aria-hidden", "true");
      expect(input).toHaveAttribute("tabindex", "-1");
      expect(input).toHaveStyle({ visibility: "hidden" });
    }
  });

  it("opens the file dialog on Enter and on Space", () => {
    render(<FileDropArea onFilesDropped={() => {}} />);
    const input = zone().querySelector("input[type=file]") as HTMLInputElement;
    const opened = vi.fn();
    input.addEventListener("click", opened);
    fireEvent.keyDown(zone(), { key: "Enter" });
    fireEvent.keyDown(zone(), { key: " " });
    expect(opened).toHaveBeenCalledTimes(2);
  });

  describe("given the keyboard on it when it turns off", () => {
    const pending = {
      id: "a",
      file: new File(["x"], "a.pdf"),
      patientId: "p",
      patientName: "A B",
      status: "pending" as const,
    };
    const screenWith = (disabled: boolean) => (
      <>
        <FileDropArea onFilesDropped={() => {}} disabled={disabled} />
        <UploadQueuePanel />
      </>
    );
    afterEach(() => setQueue([]));

    it("keeps the focus while its files are still being checked, and hands it to the queue once they are in", () => {
      const { rerender } = render(screenWith(false));
      zone().focus();
      rerender(screenWith(true));
      expect(zone()).toHaveFocus();
      act(() => setQueue([pending]));
      rerender(screenWith(true));
      expect(screen.getByRole("heading", { name: "Upload Queue" })).toHaveFocus();
    });

    it("passes on to the queue a focus given back to it while off (a dialog closing)", () => {
      setQueue([pending]);
      render(screenWith(true));
      act(() => zone().focus());
      expect(screen.getByRole("heading", { name: "Upload Queue" })).toHaveFocus();
    });
  });

  it("passes on only the accepted files of a drop, in order, and says what it left out and why", async () => {
    const onFilesDropped = vi.fn<(files: File[]) => void>();
    render(<FileDropArea onFilesDropped={onFilesDropped} />);
    await drop(zone(), [
      sized("a.pdf", "application/pdf", 10),
      sized("video.jpg", "image/jpeg", 30 * 1024 * 1024),
      sized("c.stl", "", 10),
      sized(".DS_Store", "application/octet-stream", 10),
    ]);
    expect(onFilesDropped).toHaveBeenCalledTimes(1);
    expect(onFilesDropped.mock.calls[0][0].map((f: File) => [f.name, f.type])).toEqual([
      ["a.pdf", "application/pdf"],
      ["c.stl", "model/stl"],
    ]);
    const notice = screen.getByRole("status");
    expect(notice).toHaveAttribute("aria-live", "polite");
    expect(notice).toHaveTextContent(
      "2 files left out: 1 file not a supported type (.DS_Store); 1 file over 25 MB (video.jpg)",
    );
    await drop(zone(), [sized("notes.txt", "text/plain", 1)]);
    expect(onFilesDropped).toHaveBeenCalledTimes(1);
    expect(notice).toHaveTextContent("1 file left out: not a supported type (notes.txt)");
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(notice).toBeEmptyDOMElement();
    // A drop with nothing to tell leaves nothing behind.
    await drop(zone(), [sized("b.pdf", "application/pdf", 10)]);
    expect(notice).toBeEmptyDOMElement();
  });

  it("takes a dialog pick without filtering names, through the table's type filter", async () => {
    const onFilesDropped = vi.fn();
    const { container } = render(<FileDropArea onFilesDropped={onFilesDropped} />);
    const input = container.querySelector("input[type=file]") as HTMLInputElement;
    expect(input.accept).toMatch(/^image\/\*,\.jpg,.*,application\/dicom,\.dcm$/);
    expect(input.multiple).toBe(true);
    const picked = sized(".scan.pdf", "application/pdf", 5);
    await act(async () => {
      fireEvent.change(input, { target: { files: [picked] } });
    });
    expect(onFilesDropped).toHaveBeenCalledWith([picked]);
  });

  it("shows the drag look for any file drag, before judging the files", async () => {
    render(<FileDropArea onFilesDropped={() => {}} />);
    expect(screen.getByText("Drag & drop files here")).toBeInTheDocument();
    await act(async () => {
      fireEvent.dragEnter(zone(), { dataTransfer: transfer([sized("huge.exe", "", 1e9)]) });
    });
    expect(screen.getByText("Drop files here...")).toBeInTheDocument();
  });

  it("does nothing while disabled and is out of the tab order", async () => {
    const onFilesDropped = vi.fn();
    render(<FileDropArea onFilesDropped={onFilesDropped} disabled />);
    expect(zone()).toHaveAttribute("tabindex", "-1");
    expect(zone()).toHaveAttribute("aria-disabled", "true");
    await drop(zone(), [sized("a.pdf", "application/pdf", 10)]);
    expect(onFilesDropped).not.toHaveBeenCalled();
    expect(screen.getByText("Drag & drop files here")).toBeInTheDocument();
  });

  it("refuses drags and swallows drops elsewhere on the page while it is shown", () => {
    const outside = document.createElement("div");
    document.body.append(outside);
    const { unmount } = render(<FileDropArea onFilesDropped={() => {}} />);
    const over = new Event("dragover", { bubbles: true, cancelable: true });
    const data = { dropEffect: "copy" };
    Object.assign(over, { dataTransfer: data });
    outside.dispatchEvent(over);
    expect(over.defaultPrevented).toBe(true);
    expect(data.dropEffect).toBe("none");
    const dropped = new Event("drop", { bubbles: true, cancelable: true });
    act(() => {
      outside.dispatchEvent(dropped);
    });
    expect(dropped.defaultPrevented).toBe(true);
    unmount();
    const later = new Event("drop", { bubbles: true, cancelable: true });
    outside.dispatchEvent(later);
    expect(later.defaultPrevented).toBe(false);
  });

  describe("given a drop from outside that the host is still reading", () => {
    const announce = <N extends HostEventName>(name: N, detail: HostEvents[N]) =>
      act(() => {
        emitHostEvent(name, detail);
      });
    const pointAt = (element: Element | null) => {
      document.elementFromPoint = () => element;
    };

    it("shows the zone under the pointer busy until the files arrive, and no drag look after them", async () => {
      const onFilesDropped = vi.fn();
      render(
        <>
          <FileDropArea onFilesDropped={onFilesDropped} />
          <FileDropArea variant="strip" onFilesDropped={() => {}} />
        </>,
      );
      const area = screen.getByRole("button", { name: AREA_NAME });
      const strip = screen.getByRole("button", { name: "Drop files or click to upload" });
      pointAt(area.querySelector("p"));
      announce("drop-start", { x: 10, y: 10 });
      expect(area).toHaveAttribute("aria-busy", "true");
      expect(strip).not.toHaveAttribute("aria-busy");
      expect(screen.getByText("Reading files...")).toBeInTheDocument();

      announce("drop-end", { x: 10, y: 10 });
      await drop(area, [sized("a.pdf", "application/pdf", 10)]);
      expect(area).not.toHaveAttribute("aria-busy");
      expect(area).not.toHaveAttribute("data-drag-active");
      expect(onFilesDropped).toHaveBeenCalledTimes(1);
    });

    it("says why the host refused a drop, until the next drop", async () => {
      render(<FileDropArea onFilesDropped={() => {}} />);
      pointAt(zone());
      announce("drop-start", { x: 1, y: 1 });
      announce("drop-end", { x: 1, y: 1, refused: "Nothing was added: too many files." });
      expect(screen.getByRole("alert")).toHaveTextContent("Nothing was added: too many files.");
      expect(zone()).not.toHaveAttribute("aria-busy");
      await drop(zone(), [sized("a.pdf", "application/pdf", 10)]);
      expect(screen.queryByRole("alert")).toBeNull();
    });
  });
});
