import type { Config, ModelListing } from "../ipc";
import type { DashboardDerived, DashboardState } from "./model";

export type DerivedInputs = Pick<
  DashboardState,
  | "settings"
  | "modelList"
  | "enginePresent"
  | "enginePhase"
  | "hotkeyText"
  | "inputDevices"
  | "downloadProgress"
>;

export const setupProblemTexts = {
  noModel: "No speech model downloaded",
  noHotkey: "No global hotkey set",
  noMicrophone: "No microphone detected",
} as const;

// What the list says of the chosen model; before the list names it, what its id says.
export function isEnglishOnly(settings: Config, modelList: readonly ModelListing[]): boolean {
  const selectedModel = modelList.find((model) => model.id === settings.modelId);
  return selectedModel
    ? !selectedModel.multilingual
    : typeof settings.modelId === "string" && settings.modelId.endsWith(".en");
}

export function deriveDashboard(state: DerivedInputs): DashboardDerived {
  const { settings, modelList, enginePhase, downloadProgress } = state;
  const selectedModel = modelList.find((model) => model.id === settings.modelId);
  const englishOnly = isEnglishOnly(settings, modelList);
  const modelReady = state.enginePresent && selectedModel !== undefined && selectedModel.downloaded;
  const engineLoading = enginePhase !== null && enginePhase.phase === "loading";
  const loadingSelectedModel = engineLoading && enginePhase?.modelId === settings.modelId;

  const setupProblems: string[] = [];
  // Not while the list is still on its way, nor while the selected model downloads.
  const downloadingSelected = downloadProgress !== null && downloadProgress.id === settings.modelId;
  if (
    modelList.length > 0 &&
    (selectedModel === undefined || !selectedModel.downloaded) &&
    !downloadingSelected
  ) {
    setupProblems.push(setupProblemTexts.noModel);
  }
  if (state.hotkeyText.trim() === "") setupProblems.push(setupProblemTexts.noHotkey);
  if (state.inputDevices.length === 0) setupProblems.push(setupProblemTexts.noMicrophone);

  return {
    selectedModel,
    englishOnly,
    modelReady,
    engineLoading,
    loadingSelectedModel,
    setupProblems,
    canRun: modelReady && setupProblems.length === 0,
  };
}
