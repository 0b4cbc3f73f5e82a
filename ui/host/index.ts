export { invokeCommand, setTransport, type CommandArgs, type Transport } from "./invoke";
export { hostFetch, clearCookies, type HostFetchOptions, type BridgeResponse, type DangerSettings } from "./fetch";
export { openStore, type StoreHandle, type StoreOptions } from "./store";
export { grantOf, grantedFile, checkGrants, retainGrants, releaseGrants, readHead, GRANT_FAILURE_TEXTS } from "./grants";
