// The content-security policies a page of the program lives under: the one the shell sends with
// every page of a release build and the one the development server sends (both from the file the
// C++ build reads), and the one each page carries in its own head.

import policies from "../../../src/context/policies.json";

export const releasePolicy = policies.release;
export const developmentPolicy = policies.development;

export const pagePolicy =
  "default-src 'self'; img-src 'self' asset: data: https://asset.localhost; " +
  "style-src 'self' 'unsafe-inline'; script-src 'self'";
