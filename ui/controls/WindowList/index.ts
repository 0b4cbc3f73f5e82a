export * from "./useWindowList";
