export { ScrollArea } from "./ScrollArea";
