// The two content-security policies a page of the program lives under: the one the shell sends
// with every page of a release build, and the one each page carries in its own head.

export const releasePolicy =
  "default-src 'self'; img-src 'self' data: blob: asset: http://asset.localhost " +
  "https://asset.localhost; style-src 'self' 'unsafe-inline'; font-src 'self' data:; " +
  "script-src 'self'; connect-src 'self' ipc: http://ipc.localhost; object-src 'none'; " +
  "base-uri 'self'; frame-ancestors 'none'";

export const pagePolicy =
  "default-src 'self'; img-src 'self' asset: data: https://asset.localhost; " +
  "style-src 'self' 'unsafe-inline'; script-src 'self'";
