// One wrapper per command the pages call. They add nothing: the promise resolves with the
// command's JSON answer and rejects with exactly the back end's error text.

import { invoke } from "./bridge";
import type { Config, ModelListing, Status, UpdateCheck } from "./types";

export const getAppVersion = () => invoke<string>("get_app_version");
export const listInputDevices = () => invoke<string[]>("list_input_devices");
export const listOutputDevices = () => invoke<string[]>("list_output_devices");
export const testCue = () => invoke<null>("test_cue");
export const setConfig = (config: Config) => invoke<null>("set_config", { config });
export const getStatus = () => invoke<Status>("status");
export const engineBinaryPresent = () => invoke<boolean>("engine_binary_present");
export const listModels = () => invoke<ModelListing[]>("list_models");
export const downloadModel = (id: string) => invoke<null>("download_model", { id });
export const deleteModel = (id: string) => invoke<null>("delete_model", { id });
export const startEngine = (modelId: string) => invoke<null>("start_engine", { modelId });
export const stopEngine = () => invoke<null>("stop_engine");
export const startListening = () => invoke<null>("start_listening");
export const pttSet = (active: boolean) => invoke<null>("ptt_set", { active });
export const setHotkey = (accelerator: string) => invoke<null>("set_hotkey", { accelerator });
export const checkForUpdates = () => invoke<UpdateCheck>("check_for_updates");
export const installUpdate = () => invoke<null>("install_update");
export const showDashboard = () => invoke<null>("show_dashboard");
export const showOverlayMenu = () => invoke<null>("show_overlay_menu");
