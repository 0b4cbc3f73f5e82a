import type { ComponentProps } from "react";
import { cn } from "../cn";

export type BadgeVariant = "default" | "secondary" | "destructive" | "outline";

const variants: Record<BadgeVariant, string> = {
  default: "bg-primary text-primary-foreground",
  secondary: "bg-secondary text-secondary-foreground",
  destructive: "bg-destructive text-white",
  outline: "border-border text-foreground",
};

/**
 * A small inline pill (<span>; every span attribute passes through).
 * - `variant`: "default" | "secondary" | "destructive" | "outline" (default "default").
 */
export function Badge({
  variant = "default",
  className,
  ...props
}: ComponentProps<"span"> & { variant?: BadgeVariant }) {
  return (
    <span
      data-slot="badge"
      data-variant={variant}
      className={cn(
        "inline-flex w-fit shrink-0 items-center justify-center gap-1 overflow-hidden whitespace-nowrap rounded-full " +
          "border border-transparent px-2 py-0.5 text-xs font-medium " +
          "[&>svg]:pointer-events-none [&>svg]:size-3",
        variants[variant],
        className,
      )}
      {...props}
    />
  );
}
