// The speech models: whether the speech server is there, the list as the back end gives it, and
// the downloads, from their progress to their end; the selected model's download and deletion.

import { useCallback } from "react";
import { deleteModel, downloadModel, engineBinaryPresent, listModels } from "../ipc";
import type { DownloadProgress, DownloadReady } from "../ipc";
import { errorText, ignore } from "./errors";
import type { DashboardFacts, FactsStore } from "./facts";

export function useModels(
  facts: FactsStore,
  appendLog: (line: string) => void,
  keepEnglish: (before: DashboardFacts | null) => void,
  // The model the settings name in this render.
  selectedId: string,
) {
  const checkEngine = useCallback(() => {
    engineBinaryPresent().then((present) => facts.change({ enginePresent: present }), ignore);
  }, [facts]);

  const refreshModels = useCallback(() => {
    listModels().then(
      (list) => {
        const before = facts.get();
        facts.change({ modelList: list });
        keepEnglish(before);
      },
      (error) => appendLog(errorText(error)),
    );
  }, [facts, appendLog, keepEnglish]);

  const takeProgress = useCallback(
    (progress: DownloadProgress) => facts.change({ downloadProgress: progress }),
    [facts],
  );

  // The end of a download, whoever started it; what a first run does next is the launch routine's.
  const takeReady = useCallback(
    (ready: DownloadReady) => {
      facts.change({ downloadProgress: null });
      refreshModels();
      appendLog(ready.ok ? `Model "${ready.id}" downloaded.` : `Download failed: ${ready.message}`);
    },
    [facts, appendLog, refreshModels],
  );

  return {
    checkEngine,
    refreshModels,
    takeProgress,
    takeReady,
    downloadSelectedModel: () => {
      downloadModel(selectedId).catch(ignore);
    },
    deleteSelectedModel: () => {
      deleteModel(selectedId).then(refreshModels, (error) => appendLog(errorText(error)));
    },
  };
}
