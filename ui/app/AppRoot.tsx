import { LoaderCircle } from "lucide-react";

export function LoadingView() {
  return (
    <div className="flex h-screen items-center justify-center">
      <LoaderCircle className="size-6 animate-spin text-muted-foreground" aria-label="Loading" />
    </div>
  );
}

export function AppRoot() {
  return <LoadingView />;
}
