import type { ComponentProps } from "react";
import { cn } from "../cn";

export type ButtonVariant =
  "default" | "destructive" | "outline" | "secondary" | "ghost" | "link" | "gradient" | "accent-pill";

export type ButtonSize = "default" | "xs" | "sm" | "lg" | "xl" | "icon" | "icon-xs" | "icon-sm" | "icon-lg";

const base =
  "inline-flex shrink-0 cursor-pointer items-center justify-center gap-2 whitespace-nowrap rounded-full text-sm font-medium " +
  "outline-none transition-all duration-200 focus-visible:ring-2 focus-visible:ring-ring/50 " +
  "disabled:pointer-events-none disabled:opacity-50 " +
  "[&_svg]:pointer-events-none [&_svg]:shrink-0 [&_svg:not([class*='size-'])]:size-4";

const variants: Record<ButtonVariant, string> = {
  default: "bg-primary text-primary-foreground hover:bg-primary/90",
  destructive: "bg-destructive text-white hover:bg-destructive/90",
  outline: "border border-input bg-background hover:border-base-400 hover:bg-accent hover:text-accent-foreground",
  secondary: "bg-secondary text-secondary-foreground hover:bg-secondary/80",
  ghost: "hover:bg-accent hover:text-accent-foreground",
  link: "text-primary underline-offset-4 hover:underline",
  gradient: "bg-linear-to-t from-base-900 to-base-800 text-white shadow-sm hover:bg-linear-to-b",
  "accent-pill": "bg-accent-600 text-white hover:bg-accent-500",
};

const sizes: Record<ButtonSize, string> = {
  default: "h-9 px-4",
  xs: "h-6 gap-1 px-2 text-xs [&_svg:not([class*='size-'])]:size-3",
  sm: "h-8 gap-1.5 px-3",
  lg: "h-10 px-6",
  xl: "h-12 px-8 text-base",
  icon: "size-9",
  "icon-xs": "size-6 [&_svg:not([class*='size-'])]:size-3",
  "icon-sm": "size-8",
  "icon-lg": "size-10",
};

/**
 * A push button; every attribute of <button> passes through (type, onClick, disabled, aria-label, ...).
 * - `variant`: "default" | "destructive" | "outline" | "secondary" | "ghost" | "link" | "gradient" | "accent-pill"
 *   (default "default").
 * - `size`: "default" | "xs" | "sm" | "lg" | "xl" | "icon" | "icon-xs" | "icon-sm" | "icon-lg" (default "default").
 * Icons inside are 1rem (0.75rem for "xs"/"icon-xs") unless given a `size-*` class. Icon-only buttons need an
 * `aria-label`. `type` is the browser's default ("submit") unless given.
 */
export function Button({
  variant = "default",
  size = "default",
  className,
  ...props
}: ComponentProps<"button"> & { variant?: ButtonVariant; size?: ButtonSize }) {
  return (
    <button
      data-slot="button"
      data-variant={variant}
      data-size={size}
      className={cn(base, variants[variant], sizes[size], className)}
      {...props}
    />
  );
}
