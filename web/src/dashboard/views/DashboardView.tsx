import { memo } from "react";
import type { ComponentType } from "react";
import type { DashboardModel } from "../model";
import { EngineMissingBanner } from "./EngineMissingBanner";
import { HomeView } from "./HomeView";
import { SettingsView } from "./SettingsView";
import { StatusBar } from "./StatusBar";
import { TitleBar } from "./TitleBar";

interface ViewProps {
  model: DashboardModel;
}

// The microphone level changes up to 12 times a second and only the status bar shows it, so the
// other parts render again only when something they read has changed. They are compared on the
// model's values alone: its handlers read the state through refs and stable setters, so the ones
// from an earlier render do the same as the newest.
function sameApartFromLevel(before: ViewProps, after: ViewProps): boolean {
  const a = before.model as unknown as Record<string, unknown>;
  const b = after.model as unknown as Record<string, unknown>;
  return Object.keys(b).every(
    (key) => key === "micLevel" || typeof b[key] === "function" || Object.is(a[key], b[key]),
  );
}

const levelBlind = <P extends ViewProps>(view: ComponentType<P>) => memo(view, sameApartFromLevel);
const QuietTitleBar = levelBlind(TitleBar);
const QuietHomeView = levelBlind(HomeView);
const QuietSettingsView = levelBlind(SettingsView);

// The window never scrolls as a whole; only the content area under the bars does.
export function DashboardView({ model }: ViewProps) {
  return (
    <div className="app">
      <QuietTitleBar model={model} />
      <StatusBar model={model} />
      {!model.enginePresent && <EngineMissingBanner />}
      <main className="content">
        {model.settingsOpen ? <QuietSettingsView model={model} /> : <QuietHomeView model={model} />}
      </main>
    </div>
  );
}
