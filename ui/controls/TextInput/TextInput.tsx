import type { ComponentProps } from "react";
import { cn } from "../cn";

/**
 * A single-line field; every <input> attribute passes through (type, id, value, onChange, placeholder,
 * required, disabled, ...). Pair it with a `FieldLabel` whose `htmlFor` is the field's `id`.
 */
export function TextInput({ className, type, ...props }: ComponentProps<"input">) {
  return (
    <input
      data-slot="input"
      type={type}
      className={cn(
        "h-9 w-full min-w-0 rounded-lg border border-input bg-transparent px-3 py-1 text-base outline-none md:text-sm " +
          "transition-[color,border-color,box-shadow] duration-200 " +
          "placeholder:text-muted-foreground selection:bg-primary selection:text-primary-foreground " +
          "hover:border-base-400 focus:border-primary focus:ring-2 focus:ring-primary/20 " +
          "disabled:pointer-events-none disabled:cursor-not-allowed disabled:opacity-50",
        className,
      )}
      {...props}
    />
  );
}
