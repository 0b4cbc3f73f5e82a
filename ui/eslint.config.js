// ESLint for the interface and for the JavaScript of the repository's tools (end-to-end tests, benchmarks,
// the screenshot script). `npx eslint .` here lints the interface; script/lint runs ESLint from the
// repository's root with this file (`-c ui/eslint.config.js`), so that the tools lie inside its base path.
import js from "@eslint/js";
import { defineConfig, globalIgnores } from "eslint/config";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";
import { fileURLToPath } from "node:url";

const uiDir = fileURLToPath(new URL(".", import.meta.url));
const rootDir = fileURLToPath(new URL("..", import.meta.url));

export default defineConfig(
  globalIgnores(["dist/", "dist-page-script/"]),
  { linterOptions: { reportUnusedDisableDirectives: "error" } },
  {
    name: "tarnwick/interface",
    basePath: uiDir,
    files: ["**/*.{ts,tsx}"],
    extends: [js.configs.recommended, tseslint.configs.recommendedTypeChecked, reactHooks.configs.flat.recommended],
    languageOptions: {
      globals: globals.browser,
      parserOptions: { projectService: true, tsconfigRootDir: uiDir },
    },
    rules: {
      // An async function without await still turns a throw into a rejection, which callers of
      // Promise-returning interfaces (the host's commands, the fakes of tests) rely on.
      "@typescript-eslint/require-await": "off",
      // The app is not compiled with React Compiler; this rule only names the components it would skip.
      "react-hooks/incompatible-library": "off",
    },
  },
  {
    name: "tarnwick/interface-tests",
    basePath: uiDir,
    files: ["**/*.test.{ts,tsx}", "test/**"],
    rules: {
      // Fakes of the host fail the way the host does: with a plain text, never an Error.
      "@typescript-eslint/only-throw-error": "off",
      "@typescript-eslint/prefer-promise-reject-errors": "off",
      // expect() and vi.mocked() take the methods of mocks unbound and never call them.
      "@typescript-eslint/unbound-method": "off",
      // Vitest's asymmetric matchers (expect.any, expect.stringMatching) are typed any on purpose.
      "@typescript-eslint/no-unsafe-assignment": "off",
    },
  },
  {
    name: "tarnwick/interface-config",
    basePath: uiDir,
    files: ["*.js"],
    extends: [js.configs.recommended],
    languageOptions: { globals: globals.node },
  },
  {
    name: "tarnwick/tools",
    basePath: rootDir,
    files: ["tests/e2e/**/*.mjs", "bench/**/*.mjs", "packaging/**/*.mjs"],
    extends: [js.configs.recommended],
    languageOptions: { globals: globals.node },
  },
);
