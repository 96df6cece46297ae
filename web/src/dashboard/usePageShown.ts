import { useSyncExternalStore } from "react";

// Whether the page is on screen: false only while the browser says it is hidden (its window is
// hidden or minimised), so that a page whose browser says nothing of it counts as shown.
function subscribe(changed: () => void): () => void {
  document.addEventListener("visibilitychange", changed);
  return () => document.removeEventListener("visibilitychange", changed);
}

const shown = () => document.visibilityState !== "hidden";

export function usePageShown(): boolean {
  return useSyncExternalStore(subscribe, shown);
}
