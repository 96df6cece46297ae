// The rules of hooks over the pages' TypeScript; the type check and prettier see to the rest.
import tsParser from "@typescript-eslint/parser";
import reactHooks from "eslint-plugin-react-hooks";

export default [
  // The stand-in bridge of the page tests is plain script that the browser runs as it stands.
  { ignores: ["dist/", "test-results/", "**/*.js"] },
  {
    files: ["**/*.{ts,tsx}"],
    languageOptions: { parser: tsParser },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
    },
  },
];
