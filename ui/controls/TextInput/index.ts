export { TextInput } from "./TextInput";
