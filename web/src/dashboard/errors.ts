// How the dashboard's hooks meet a rejected call: its text for the activity list, or nothing.

// A rejection carries the back end's text; anything else is shown as well as it can be.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// For the calls whose failure the page does not show.
export const ignore = () => {};
