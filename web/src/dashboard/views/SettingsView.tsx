import type { DashboardModel } from "../model";
import { AboutCard } from "./AboutCard";
import { ActivityCard } from "./ActivityCard";
import { CaptureCard } from "./CaptureCard";
import { GeneralCard } from "./GeneralCard";
import { ModelCard } from "./ModelCard";

export function SettingsView({ model }: { model: DashboardModel }) {
  return (
    <div className="view view-settings">
      <ModelCard model={model} />
      <CaptureCard model={model} />
      <GeneralCard model={model} />
      <AboutCard model={model} />
      {model.activity.length > 0 && <ActivityCard model={model} />}
    </div>
  );
}
