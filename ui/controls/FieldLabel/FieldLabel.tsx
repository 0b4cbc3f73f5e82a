import type { ComponentProps } from "react";
import { cn } from "../cn";

/**
 * A field's label (<label>): pass `htmlFor` with the field's id so a click focuses the field.
 * Its text cannot be selected, not even by a double click.
 */
export function FieldLabel({ className, onMouseDown, ...props }: ComponentProps<"label">) {
  return (
    <label
      data-slot="label"
      className={cn("flex items-center gap-2 text-sm font-medium leading-none select-none", className)}
      onMouseDown={(event) => {
        onMouseDown?.(event);
        // A double click would otherwise select the label's word even with user-select off in some engines.
        if (!event.defaultPrevented && event.detail > 1) event.preventDefault();
      }}
      {...props}
    />
  );
}
