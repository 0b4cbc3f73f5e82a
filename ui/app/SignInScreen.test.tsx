import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { signIn } from "../session/session";
import { SignInScreen } from "./SignInScreen";

vi.mock("../session/session", () => ({ signIn: vi.fn() }));

const signInMock = vi.mocked(signIn);

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const emailField = () => screen.getByLabelText("Email");
const passwordField = () => screen.getByLabelText("Password");
const submitButton = () => screen.getByRole("button", { name: "Sign In" });

describe("SignInScreen", () => {
  beforeEach(() => signInMock.mockReset());

  it("shows the heading, an empty e-mail and password field and the button, with no field focused", () => {
    render(<SignInScreen />);
    expect(screen.getByRole("heading", { name: "Tarnwick Uploader" })).toBeInTheDocument();
    expect(screen.getByText("Sign in to upload files for your patients")).toBeInTheDocument();
    expect(emailField()).toHaveAttribute("id", "email");
    expect(emailField()).toHaveAttribute("type", "email");
    expect(emailField()).toBeRequired();
    expect(emailField()).toHaveValue("");
    expect(emailField().getAttribute("placeholder")).toMatch(/^[^@\s]+@[^@\s]+\.[a-z]+$/);
    expect(passwordField()).toHaveAttribute("id", "password");
    expect(passwordField()).toHaveAttribute("type", "password");
    expect(passwordField()).toBeRequired();
    expect(passwordField()).not.toHaveAttribute("placeholder");
    expect(passwordField()).toHaveValue("");
    expect(submitButton()).toHaveAttribute("data-variant", "accent-pill");
    expect(submitButton()).toHaveAttribute("type", "submit");
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
    expect(document.body).toHaveFocus();
  });

  it("keeps the keyboard order e-mail, password, button", async () => {
    const user = userEvent.setup();
    render(<SignInScreen />);
    await user.tab();
    expect(emailField()).toHaveFocus();
    await user.tab();
    expect(passwordField()).toHaveFocus();
    await user.tab();
    expect(submitButton()).toHaveFocus();
  });

  it.each([
    ["the e-mail empty", "", "secret"],
    ["the password empty", "ada@clinic.com", ""],
    ["an e-mail without the form of an address", "ada-at-clinic", "secret"],
  ])("sends nothing with %s", async (_, email, password) => {
    const user = userEvent.setup();
    render(<SignInScreen />);
    if (email) await user.type(emailField(), email);
    if (password) await user.type(passwordField(), password);
    await user.click(submitButton());
    await user.type(passwordField(), "{Enter}");
    expect(signInMock).not.toHaveBeenCalled();
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });

  it("disables the form and shows the spinner while signing in, then shows a refusal and keeps both fields", async () => {
    const user = userEvent.setup();
    const answer = deferred<string | null>();
    signInMock.mockReturnValueOnce(answer.promise);
    render(<SignInScreen />);
    await user.type(emailField(), "ada@clinic.com");
    await user.type(passwordField(), "wrong pass");
    await user.keyboard("{Enter}");

    expect(signInMock).toHaveBeenCalledExactlyOnceWith("ada@clinic.com", "wrong pass");
    expect(emailField()).toBeDisabled();
    expect(passwordField()).toBeDisabled();
    expect(submitButton()).toBeDisabled();
    expect(submitButton().querySelector("svg.animate-spin")).toBeInTheDocument();
    await user.click(submitButton());
    await user.type(passwordField(), "{Enter}");
    expect(signInMock).toHaveBeenCalledTimes(1);

    answer.resolve("Invalid email or password");
    expect(await screen.findByRole("alert")).toHaveTextContent("Invalid email or password");
    expect(screen.getByRole("alert")).toHaveClass("text-destructive-text", "text-sm");
    expect(emailField()).toBeEnabled();
    expect(submitButton()).toBeEnabled();
    expect(submitButton().querySelector("svg")).not.toBeInTheDocument();
    expect(emailField()).toHaveValue("ada@clinic.com");
    expect(passwordField()).toHaveValue("wrong pass");
  });

  it("clears the old error line when a new submission starts", async () => {
    const user = userEvent.setup();
    signInMock.mockResolvedValueOnce("Sign in failed");
    render(<SignInScreen />);
    await user.type(emailField(), "ada@clinic.com");
    await user.type(passwordField(), "pw");
    await user.click(submitButton());
    expect(await screen.findByRole("alert")).toHaveTextContent("Sign in failed");

    const second = deferred<string | null>();
    signInMock.mockReturnValueOnce(second.promise);
    await user.click(submitButton());
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
    second.resolve(null);
    await screen.findByRole("button", { name: "Sign In" });
    expect(submitButton()).toBeEnabled();
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });
});
