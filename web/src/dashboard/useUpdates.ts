// The program's version and its updates: the check's outcome as a line of text, and the install.

import { useCallback, useState } from "react";
import { checkForUpdates, getAppVersion, installUpdate } from "../ipc";
import { errorText, ignore } from "./errors";

export function useUpdates() {
  const [appVersion, setAppVersion] = useState("");
  const [updateText, setUpdateText] = useState("");
  const [updateAvailable, setUpdateAvailable] = useState(false);

  const loadVersion = useCallback(() => {
    getAppVersion().then(setAppVersion, ignore);
  }, []);

  const checkUpdates = () => {
    setUpdateText("Checking…");
    checkForUpdates().then(
      (check) => {
        setUpdateAvailable(check.available);
        setUpdateText(
          check.available
            ? `Update available: v${check.latestVersion}`
            : `Up to date (v${check.currentVersion})`,
        );
      },
      (error) => setUpdateText(`Update check failed: ${errorText(error)}`),
    );
  };

  return {
    appVersion,
    updateText,
    updateAvailable,
    loadVersion,
    checkUpdates,
    installUpdate: () => {
      installUpdate().catch(ignore);
    },
  };
}
