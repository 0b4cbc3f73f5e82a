export { Button, type ButtonVariant, type ButtonSize } from "./Button";
