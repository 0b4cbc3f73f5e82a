import type { ComponentProps } from "react";
import { cn } from "../cn";

/** A pulsing grey placeholder block; the caller sizes it with classes (e.g. "h-4 w-32"). */
export function Skeleton({ className, ...props }: ComponentProps<"div">) {
  return <div data-slot="skeleton" className={cn("animate-pulse rounded-md bg-accent", className)} {...props} />;
}
