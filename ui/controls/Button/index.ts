export { Button, buttonClasses, type ButtonVariant, type ButtonSize } from "./Button";
