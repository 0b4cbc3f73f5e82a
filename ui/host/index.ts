export { invokeCommand, setTransport, type CommandArgs, type Transport } from "./invoke";
