import { useState, type FormEvent } from "react";
import { LoaderCircle } from "lucide-react";
import { Button, FieldLabel, TextInput } from "../controls";
import { signIn } from "../session/session";

/** Asks for the account's e-mail and password; the session record takes the window on from there. */
export function SignInScreen() {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState("");
  const [submitting, setSubmitting] = useState(false);

  // Runs only after the web view's own validation has passed (required fields, e-mail form).
  async function submit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    setError("");
    setSubmitting(true);
    try {
      const failure = await signIn(email, password);
      if (failure) setError(failure);
    } catch (failure) {
      // signIn answers its failures as text; this only guards against it breaking that promise.
      setError((failure instanceof Error && failure.message) || "Login failed. Please try again.");
    } finally {
      setSubmitting(false);
    }
  }

  return (
    <main className="flex min-h-screen items-center justify-center p-4">
      <div className="flex w-full max-w-sm flex-col gap-6">
        <div className="text-center">
          <h1 className="text-2xl font-bold">Tarnwick Uploader</h1>
          <p className="mt-1 text-sm text-muted-foreground">Sign in to upload files for your patients</p>
        </div>
        <form className="flex flex-col gap-4" onSubmit={(event) => void submit(event)} aria-label="Sign in">
          <div className="flex flex-col gap-2">
            <FieldLabel htmlFor="email">Email</FieldLabel>
            <TextInput
              id="email"
              type="email"
              required
              autoComplete="email"
              placeholder="doctor@riverside-clinic.com"
              value={email}
              onChange={(event) => setEmail(event.target.value)}
              disabled={submitting}
              aria-invalid={error ? true : undefined}
              aria-describedby={error ? "sign-in-error" : undefined}
            />
          </div>
          <div className="flex flex-col gap-2">
            <FieldLabel htmlFor="password">Password</FieldLabel>
            <TextInput
              id="password"
              type="password"
              required
              autoComplete="current-password"
              value={password}
              onChange={(event) => setPassword(event.target.value)}
              disabled={submitting}
              aria-invalid={error ? true : undefined}
              aria-describedby={error ? "sign-in-error" : undefined}
            />
          </div>
          {error && (
            <p id="sign-in-error" role="alert" className="text-sm text-destructive-text">
              {error}
            </p>
          )}
          <Button type="submit" variant="accent-pill" className="w-full" disabled={submitting}>
            {submitting && <LoaderCircle className="size-4 animate-spin" aria-hidden="true" />}
            Sign In
          </Button>
        </form>
      </div>
    </main>
  );
}
