import { LevelMeter } from "../../shared";
import type { DashboardModel } from "../model";
import { dashboardStatusView } from "../statusView";

export function StatusBar({ model }: { model: DashboardModel }) {
  const { backendStatus } = model;
  const pill = dashboardStatusView(model.engineLoading, backendStatus, model.inputDevices);
  const running = backendStatus.engineRunning;
  return (
    <div className="statusbar">
      <button
        type="button"
        className={`pill pill-${pill.tone} pill-toggle`}
        title={running ? "Turn off" : "Turn on"}
        onClick={() => model.togglePower()}
      >
        <span className="pill-dot" />
        <span className="pill-text">{pill.text}</span>
      </button>
      <LevelMeter
        source={model.micLevel}
        active={backendStatus.armed || backendStatus.recording}
        bars={9}
        gradient
        title="Microphone level"
        className="statusbar-bars"
      />
      {backendStatus.modelId && <span className="statusbar-model">{backendStatus.modelId}</span>}
    </div>
  );
}
