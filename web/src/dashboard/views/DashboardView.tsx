import type { DashboardModel } from "../model";
import { EngineMissingBanner } from "./EngineMissingBanner";
import { HomeView } from "./HomeView";
import { SettingsView } from "./SettingsView";
import { StatusBar } from "./StatusBar";
import { TitleBar } from "./TitleBar";

// The window never scrolls as a whole; only the content area under the bars does.
export function DashboardView({ model }: { model: DashboardModel }) {
  return (
    <div className="app">
      <TitleBar model={model} />
      <StatusBar model={model} />
      {!model.enginePresent && <EngineMissingBanner />}
      <main className="content">
        {model.settingsOpen ? <SettingsView model={model} /> : <HomeView model={model} />}
      </main>
    </div>
  );
}
