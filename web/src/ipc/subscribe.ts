import type { Unlisten } from "./types";

// Subscriptions made while a component is shown, ended when it goes away: each stop function is
// called once its subscription has been made, and failures either way are dropped.
export function subscribeAll(subscriptions: Promise<Unlisten>[]): () => void {
  const settled = subscriptions.map((subscription) => subscription.catch(() => undefined));
  return () => {
    for (const stop of settled) {
      void stop.then((unlisten) => {
        try {
          unlisten?.();
        } catch {
          // a failing stop changes nothing on the page
        }
      });
    }
  };
}
