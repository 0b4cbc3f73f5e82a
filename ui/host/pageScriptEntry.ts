// The entry of the page script's own build. The host wraps the built script in a scope that defines
// `tarnwickPageSetup` for the page it is given to: the key never lands in a global the page could read
// before this runs.
import { installPageScript, type PageSetup } from "./pageScript";

declare const tarnwickPageSetup: PageSetup;

installPageScript(tarnwickPageSetup);
