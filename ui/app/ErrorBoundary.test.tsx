import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { ErrorBoundary } from "./ErrorBoundary";

let broken = true;
let mounts = 0;

function Fragile() {
  if (broken) throw new Error("cannot draw the queue");
  return <p>drawn</p>;
}

function Counted() {
  mounts++;
  return <Fragile />;
}

describe("ErrorBoundary", () => {
  beforeEach(() => {
    broken = true;
    mounts = 0;
  });

  it("shows the error's message in place of its content and logs where it arose", () => {
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    render(
      <ErrorBoundary>
        <Fragile />
      </ErrorBoundary>,
    );
    expect(screen.getByRole("heading", { name: "Something went wrong" })).toBeInTheDocument();
    expect(screen.getByText("cannot draw the queue")).toBeInTheDocument();
    expect(screen.queryByText("drawn")).not.toBeInTheDocument();
    const logged = consoleError.mock.calls.find((call) => call[0] === "App error:");
    expect(logged?.[1]).toBeInstanceOf(Error);
    expect(String(logged?.[2])).toContain("Fragile");
    consoleError.mockRestore();
  });

  it("draws its content again from scratch on Try again", async () => {
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    render(
      <ErrorBoundary>
        <Counted />
      </ErrorBoundary>,
    );
    const before = mounts;
    broken = false;
    await userEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(screen.getByText("drawn")).toBeInTheDocument();
    expect(screen.queryByText("Something went wrong")).not.toBeInTheDocument();
    expect(mounts).toBeGreaterThan(before);
    consoleError.mockRestore();
  });

  it("shows something readable when the thrown value is not an error object", () => {
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    function ThrowsText(): never {
      throw "plain text failure";
    }
    render(
      <ErrorBoundary>
        <ThrowsText />
      </ErrorBoundary>,
    );
    expect(screen.getByText("plain text failure")).toBeInTheDocument();
    consoleError.mockRestore();
  });
});
