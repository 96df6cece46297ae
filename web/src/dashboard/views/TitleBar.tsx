import { dragRegion } from "../../ipc";
import type { DashboardModel } from "../model";
import { CloseIcon, GearIcon, MinimizeIcon } from "./icons";

// The window has no system frame. Only the bar and its left part are drag regions, and the
// shell acts on a press directly on them, so the dot, the texts and the buttons stay clickable.
export function TitleBar({ model }: { model: DashboardModel }) {
  const open = model.settingsOpen;
  return (
    <header className="titlebar" {...dragRegion}>
      <div className="titlebar-left" {...dragRegion}>
        <span className="brand-dot" />
        <span className="titlebar-title">Halvet Lirra</span>
        {model.appVersion !== "" && (
          <span className="titlebar-version">{"v" + model.appVersion}</span>
        )}
      </div>
      <div className="titlebar-buttons">
        <button
          type="button"
          className={open ? "win-btn is-active" : "win-btn"}
          aria-label="Settings"
          aria-pressed={open}
          title={open ? "Back" : "Settings"}
          onClick={() => model.setSettingsOpen((wasOpen) => !wasOpen)}
        >
          <GearIcon />
        </button>
        <button
          type="button"
          className="win-btn"
          aria-label="Minimize"
          title="Minimize"
          onClick={() => model.minimizeWindow()}
        >
          <MinimizeIcon />
        </button>
        <button
          type="button"
          className="win-btn win-btn-close"
          aria-label="Close to tray"
          title="Close to tray"
          onClick={() => model.closeWindow()}
        >
          <CloseIcon />
        </button>
      </div>
    </header>
  );
}
