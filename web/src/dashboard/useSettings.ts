// The user's choices: the settings record, the hotkey and the start-on-launch flag. Each change
// is kept in the facts and the local storage, and the back end learns the record and the hotkey.

import { useCallback } from "react";
import { setConfig, setHotkey } from "../ipc";
import type { Config } from "../ipc";
import { isEnglishOnly } from "./derived";
import { errorText, ignore } from "./errors";
import type { DashboardFacts, FactsStore } from "./facts";
import { defaultHotkey, saveAutostart, saveHotkey, saveSettings } from "./storage";

export function useSettings(facts: FactsStore, appendLog: (line: string) => void) {
  const keepSettings = useCallback(
    (next: Config) => {
      facts.change({ settings: next });
      saveSettings(next);
      setConfig(next).catch((error) => appendLog(errorText(error)));
    },
    [facts, appendLog],
  );

  // English-only models take no other language: when the model chosen, or what the list says of
  // it, makes the choice English-only, the language follows. `before` is null at mount.
  const keepEnglish = useCallback(
    (before: DashboardFacts | null) => {
      const { settings: now, modelList: list } = facts.get();
      const was = before !== null && isEnglishOnly(before.settings, before.modelList);
      if (!was && isEnglishOnly(now, list) && now.language !== "en") {
        keepSettings({ ...now, language: "en" });
      }
    },
    [facts, keepSettings],
  );

  const updateSettings = useCallback(
    (partial: Partial<Config>) => {
      const before = facts.get();
      keepSettings({ ...before.settings, ...partial } as Config);
      keepEnglish(before);
    },
    [facts, keepSettings, keepEnglish],
  );

  // At mount the back end learns the stored record and hotkey; it keeps neither itself.
  const pushStored = useCallback(() => {
    const { settings: initial, hotkeyText: hotkey } = facts.get();
    setConfig(initial).catch(ignore);
    setHotkey(hotkey).catch(ignore);
  }, [facts]);

  const applyHotkey = (accelerator: string) => {
    const text = accelerator.trim() || defaultHotkey;
    facts.change({ hotkeyText: text });
    saveHotkey(text);
    setHotkey(text).then(
      () => appendLog(`Hotkey set to ${text}`),
      (error) => appendLog(`Hotkey error: ${errorText(error)}`),
    );
  };

  const changeAutostart = (on: boolean) => {
    facts.change({ startOnLaunch: on });
    saveAutostart(on);
  };

  return { keepEnglish, updateSettings, pushStored, applyHotkey, changeAutostart };
}
