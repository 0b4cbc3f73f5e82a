import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The service origin is a build setting of the whole product; CMake passes it in.
const serviceOrigin = process.env.TARNWICK_SERVICE_ORIGIN ?? "https://app.tarnwick.co";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  define: {
    __SERVICE_ORIGIN__: JSON.stringify(serviceOrigin),
  },
  server: { port: 1420, strictPort: true },
  build: {
    outDir: process.env.TARNWICK_UI_OUT ?? "dist",
    emptyOutDir: true,
    // The host embeds exactly one document, one script and one stylesheet.
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: 100000000,
    // The one script is the whole interface, read from the executable (Brotli-compressed) rather than over
    // a network: its size warrants no splitting, which the host could not serve anyway.
    chunkSizeWarningLimit: 1024,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./test/setup.ts"],
    include: ["**/*.test.{ts,tsx}"],
    exclude: ["node_modules/**", "dist/**"],
  },
});
