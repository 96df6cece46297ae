import { currentWindow } from "./bridge";

// Shows the page's own window, then gives it the keyboard focus; a failed show asks for no focus.
export async function showAndFocus(): Promise<void> {
  const window = currentWindow();
  await window.show();
  await window.setFocus();
}
