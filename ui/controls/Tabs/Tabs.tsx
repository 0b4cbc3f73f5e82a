import { createContext, useContext, type ComponentProps } from "react";
import * as TabsPrimitive from "@radix-ui/react-tabs";
import { cn } from "../cn";

export type TabListVariant = "default" | "contained" | "underline";

// The list's variant decides how its tabs look; the tabs read it from here rather than from a prop on each.
const VariantContext = createContext<TabListVariant>("default");

const listVariants: Record<TabListVariant, string> = {
  default: "inline-flex h-8 w-fit items-center gap-1",
  contained: "flex h-10 w-full items-center rounded-lg bg-muted p-1",
  underline: "flex h-10 w-fit items-center gap-3",
};

const tabVariants: Record<TabListVariant, string> = {
  default:
    "h-8 rounded-full px-3 text-muted-foreground hover:text-foreground " +
    "data-[state=active]:bg-accent-600 data-[state=active]:text-white",
  contained:
    "h-8 flex-1 rounded-md px-3 text-muted-foreground hover:text-foreground " +
    "data-[state=active]:bg-background data-[state=active]:text-foreground data-[state=active]:shadow-sm",
  underline:
    "relative h-10 rounded-none px-1 text-muted-foreground hover:text-foreground " +
    "data-[state=active]:font-semibold data-[state=active]:text-foreground " +
    "after:absolute after:bottom-0 after:left-1/2 after:h-0.5 after:w-2/3 after:-translate-x-1/2 after:rounded-full " +
    "after:bg-transparent after:transition-colors after:duration-200 data-[state=active]:after:bg-accent-600",
};

/**
 * A horizontal tab group (Radix Tabs root). Controlled with `value` + `onValueChange(value)`, or uncontrolled
 * with `defaultValue`. Contains one `TabList` followed by the `TabPanel`s.
 */
export function Tabs({ className, ...props }: ComponentProps<typeof TabsPrimitive.Root>) {
  return <TabsPrimitive.Root data-slot="tabs" className={cn("flex flex-col gap-2", className)} {...props} />;
}

/**
 * The row of `TabButton`s. Left/Right arrows move between tabs and select them.
 * - `variant`: "default" (violet pills) | "contained" (grey track, equal widths) | "underline" (default "default").
 * Give it an `aria-label` when nothing else names the group.
 */
export function TabList({
  variant = "default",
  className,
  ...props
}: ComponentProps<typeof TabsPrimitive.List> & { variant?: TabListVariant }) {
  return (
    <VariantContext.Provider value={variant}>
      <TabsPrimitive.List
        data-slot="tabs-list"
        data-variant={variant}
        className={cn(listVariants[variant], className)}
        {...props}
      />
    </VariantContext.Provider>
  );
}

/** One tab: `value` (required) names the `TabPanel` it shows; children are an optional icon and the label. */
export function TabButton({ className, ...props }: ComponentProps<typeof TabsPrimitive.Trigger>) {
  const variant = useContext(VariantContext);
  return (
    <TabsPrimitive.Trigger
      data-slot="tabs-trigger"
      className={cn(
        "inline-flex cursor-pointer items-center justify-center gap-1.5 whitespace-nowrap text-sm font-medium " +
          "outline-none transition-all duration-200 focus-visible:ring-2 focus-visible:ring-accent-600/50 " +
          "disabled:pointer-events-none disabled:opacity-50 " +
          "[&_svg]:pointer-events-none [&_svg]:shrink-0 [&_svg:not([class*='size-'])]:size-4",
        tabVariants[variant],
        className,
      )}
      {...props}
    />
  );
}

/**
 * The panel of the tab with the same `value`. Its children exist only while that tab is selected: switching
 * away unmounts them and coming back builds them anew (their state starts afresh).
 */
export function TabPanel({ className, ...props }: ComponentProps<typeof TabsPrimitive.Content>) {
  return (
    <TabsPrimitive.Content
      data-slot="tabs-content"
      className={cn("flex-1 rounded-md outline-none focus-visible:ring-2 focus-visible:ring-ring/50", className)}
      {...props}
    />
  );
}
