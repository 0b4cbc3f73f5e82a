import { defineConfig } from "vite";

// The page script (host/pageScript.ts): one self-contained classic script, which the host embeds and
// installs in its own pages at document start. CMake gives the output folder (--outDir).
export default defineConfig({
  publicDir: false,
  logLevel: "warn",
  build: {
    outDir: "dist-page-script",
    emptyOutDir: true,
    lib: {
      entry: "host/pageScriptEntry.ts",
      formats: ["iife"],
      name: "tarnwickPageScript",
      fileName: () => "page-script.js",
    },
  },
});
