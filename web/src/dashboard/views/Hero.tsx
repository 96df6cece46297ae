import { useId } from "react";
import type { Mode } from "../../ipc";
import type { DashboardModel } from "../model";
import { KeyCaps } from "./KeyCaps";
import { MicButton } from "./MicButton";
import { ModeSwitch } from "./ModeSwitch";
import { PowerButton } from "./PowerButton";

function micCaption(mode: Mode, running: boolean, recording: boolean): string {
  if (!running) return "Turn on to start";
  switch (mode) {
    case "push_to_talk":
      return recording ? "Recording — release" : "Hold to talk";
    case "toggle":
      return recording ? "Recording — tap to stop" : "Tap to dictate";
    case "continuous":
      return recording ? "Listening…" : "Listening — just speak";
  }
}

export function Hero({ model }: { model: DashboardModel }) {
  const captionId = useId();
  const { engineRunning, recording } = model.backendStatus;
  const mode = model.settings.mode;
  return (
    <section className="hero">
      <div className="hero-head">
        <ModeSwitch mode={mode} onChange={(next) => model.updateSettings({ mode: next })} />
        <PowerButton on={engineRunning} onToggle={() => model.togglePower()} />
      </div>
      <MicButton model={model} labelledBy={captionId} />
      <p className="hero-caption" id={captionId}>
        {micCaption(mode, engineRunning, recording)}
      </p>
      <p className="hero-keys">
        {mode === "push_to_talk" ? "or hold" : "or press"}{" "}
        <KeyCaps accelerator={model.hotkeyText} />
      </p>
    </section>
  );
}
