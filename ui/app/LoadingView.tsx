import { LoaderCircle } from "lucide-react";

/** What the window shows while the start-up restore runs: one spinner, no text. */
export function LoadingView() {
  return (
    <div role="status" aria-label="Loading" className="flex h-screen items-center justify-center">
      <LoaderCircle className="size-6 animate-spin text-muted-foreground" aria-hidden="true" />
    </div>
  );
}
