import type { ComponentProps } from "react";
import { Command as CommandPrimitive } from "cmdk";
import { SearchIcon } from "lucide-react";
import { cn } from "../cn";

/**
 * A search box over a list of selectable rows (cmdk). Arrow keys move the highlight, Return selects.
 * - `shouldFilter={false}` turns the built-in filtering off (the caller supplies the rows for the query).
 * - `value`/`onValueChange` control the highlighted row (by item `value`); `label` names it for screen readers.
 * Compose: <SearchList><SearchListInput/><SearchListItems><SearchListEmpty/><SearchListGroup>
 *   <SearchListItem/>...</SearchListGroup></SearchListItems></SearchList>
 */
export function SearchList({ className, ...props }: ComponentProps<typeof CommandPrimitive>) {
  return (
    <CommandPrimitive
      data-slot="command"
      className={cn("flex size-full flex-col overflow-hidden rounded-lg bg-popover text-popover-foreground", className)}
      {...props}
    />
  );
}

/**
 * The search row: magnifier icon and a borderless text field. Props go to the field: `value`,
 * `onValueChange(text)`, `placeholder`, `aria-label`, ...; `className` styles the row.
 */
export function SearchListInput({ className, ...props }: ComponentProps<typeof CommandPrimitive.Input>) {
  return (
    <div data-slot="command-input-wrapper" className={cn("flex h-9 items-center gap-2 border-b px-3", className)}>
      <SearchIcon className="size-4 shrink-0 opacity-50" aria-hidden="true" />
      <CommandPrimitive.Input
        data-slot="command-input"
        className={
          "flex h-9 w-full min-w-0 bg-transparent text-sm outline-none placeholder:text-muted-foreground " +
          "disabled:cursor-not-allowed disabled:opacity-50"
        }
        {...props}
      />
    </div>
  );
}

/** The scrolling list of rows, at most 300 px high. */
export function SearchListItems({ className, ...props }: ComponentProps<typeof CommandPrimitive.List>) {
  return (
    <CommandPrimitive.List
      data-slot="command-list"
      className={cn("max-h-[300px] scroll-py-1 overflow-x-hidden overflow-y-auto", className)}
      {...props}
    />
  );
}

/** Shown by the list only while it has no rows. */
export function SearchListEmpty({ className, ...props }: ComponentProps<typeof CommandPrimitive.Empty>) {
  return (
    <CommandPrimitive.Empty
      data-slot="command-empty"
      className={cn("py-6 text-center text-sm", className)}
      {...props}
    />
  );
}

/** A group of rows; `heading` is optional. */
export function SearchListGroup({ className, ...props }: ComponentProps<typeof CommandPrimitive.Group>) {
  return (
    <CommandPrimitive.Group
      data-slot="command-group"
      className={cn(
        "overflow-hidden p-1 text-foreground " +
          "[&_[cmdk-group-heading]]:px-2 [&_[cmdk-group-heading]]:py-1.5 [&_[cmdk-group-heading]]:text-xs " +
          "[&_[cmdk-group-heading]]:font-medium [&_[cmdk-group-heading]]:text-muted-foreground",
        className,
      )}
      {...props}
    />
  );
}

/**
 * One selectable row. `value` must be unique (e.g. the record's id); `onSelect(value)` runs on click or Return;
 * `disabled` skips it. Icons are 1rem in the muted colour unless given `size-*` / `text-*` classes.
 */
export function SearchListItem({ className, ...props }: ComponentProps<typeof CommandPrimitive.Item>) {
  return (
    <CommandPrimitive.Item
      data-slot="command-item"
      className={cn(
        "relative flex cursor-pointer items-center gap-2 rounded-md px-2 py-1.5 text-sm outline-none select-none " +
          "transition-colors duration-150 data-[selected=true]:bg-accent data-[selected=true]:text-accent-foreground " +
          "data-[disabled=true]:pointer-events-none data-[disabled=true]:opacity-50 " +
          "[&_svg]:pointer-events-none [&_svg]:shrink-0 [&_svg:not([class*='size-'])]:size-4 " +
          "[&_svg:not([class*='text-'])]:text-muted-foreground",
        className,
      )}
      {...props}
    />
  );
}
