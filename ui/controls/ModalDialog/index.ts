export { ModalDialog, DialogHeader, DialogTitle, DialogDescription } from "./ModalDialog";
