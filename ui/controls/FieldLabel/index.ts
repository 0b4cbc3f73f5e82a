export { FieldLabel } from "./FieldLabel";
