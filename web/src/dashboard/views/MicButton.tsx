import type { MouseEvent } from "react";
import type { DashboardModel } from "../model";
import { MicIcon } from "./icons";

interface MicButtonProps {
  model: DashboardModel;
  // The caption beside the button says what a press does, so it serves as the name.
  labelledBy?: string;
}

export function MicButton({ model, labelledBy }: MicButtonProps) {
  const { engineRunning, recording } = model.backendStatus;
  const mode = model.settings.mode;
  const state = !engineRunning ? "is-off" : recording ? "is-rec" : "is-ready";

  let handlers: {
    onClick?: () => void;
    onMouseDown?: (event: MouseEvent) => void;
    onMouseUp?: () => void;
    onMouseLeave?: () => void;
  } = {};
  if (!engineRunning) {
    handlers = { onClick: () => model.togglePower() };
  } else if (mode === "push_to_talk") {
    handlers = {
      onMouseDown: (event) => {
        if (event.button === 0) model.pttDown();
      },
      onMouseUp: () => model.pttUp(),
      onMouseLeave: () => model.pttUp(),
    };
  } else if (mode === "toggle") {
    handlers = { onClick: () => model.toggleRecording() };
  }

  return (
    <button type="button" className={`mic ${state}`} aria-labelledby={labelledBy} {...handlers}>
      <MicIcon />
    </button>
  );
}
