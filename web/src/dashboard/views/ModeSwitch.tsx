import type { Mode } from "../../ipc";
import { modeOptions } from "../options";
import { Segmented } from "./Segmented";

interface ModeSwitchProps {
  mode: Mode;
  onChange(mode: Mode): void;
}

export function ModeSwitch({ mode, onChange }: ModeSwitchProps) {
  return (
    <Segmented options={modeOptions} value={mode} onChange={onChange} className="mode-switch" />
  );
}
