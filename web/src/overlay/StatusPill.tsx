import { useEffect, useMemo, useState } from "react";
import type { MouseEvent } from "react";
import {
  dragRegion,
  getStatus,
  offStatus,
  onEnginePhase,
  onLevel,
  onModelProgress,
  onModelReady,
  onStatus,
  showDashboard,
  showOverlayMenu,
  subscribeAll,
} from "../ipc";
import type { DownloadProgress, Status } from "../ipc";
import { createLevelStore, LevelMeter } from "../shared";
import { overlayStatusView } from "./statusView";

export const introMs = 2800;

const ignore = () => {};

// The pill reads the back end and never changes it; whether its window shows is the back end's
// decision.
export function StatusPill() {
  const [status, setStatus] = useState<Status>(offStatus);
  const [level] = useState(createLevelStore);
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const [engineLoading, setEngineLoading] = useState(false);
  const [intro, setIntro] = useState(true);

  useEffect(() => {
    getStatus().then(setStatus, ignore);
    const stop = subscribeAll([
      onStatus(setStatus),
      onLevel(level.set),
      onModelProgress(setProgress),
      onModelReady(() => setProgress(null)),
      onEnginePhase((phase) => setEngineLoading(phase.phase === "loading")),
    ]);
    const introTimer = setTimeout(() => setIntro(false), introMs);
    return () => {
      clearTimeout(introTimer);
      stop();
    };
  }, [level]);

  const view = useMemo(
    () => overlayStatusView(status, progress, engineLoading),
    [status, progress, engineLoading],
  );

  const openMenu = (event: MouseEvent) => {
    event.preventDefault();
    showOverlayMenu().catch(ignore);
  };

  const classes = `node node-${view.tone}${intro ? " node-intro" : ""}`;
  return (
    <div
      className={classes}
      {...dragRegion}
      title="Double-click to open the dashboard · right-click for menu"
      onDoubleClick={() => showDashboard().catch(ignore)}
      onContextMenu={openMenu}
    >
      <span className="node-dot" />
      <span className="node-text">{view.text}</span>
      {/* The same bars for the pill's life, hidden while there is nothing to show: bars drawn
          anew for every phrase left the web process about a MiB every hundred phrases that it
          never gave back. */}
      <LevelMeter
        source={level}
        active={view.tone === "rec"}
        bars={5}
        className="node-bars"
        hidden={!view.bars}
      />
    </div>
  );
}
