import type { DashboardModel } from "../model";
import { Hero } from "./Hero";
import { SetupBanner } from "./SetupBanner";
import { TranscriptCard } from "./TranscriptCard";

export function HomeView({ model }: { model: DashboardModel }) {
  return (
    <div className="view view-home">
      {model.setupProblems.length > 0 && (
        <SetupBanner problems={model.setupProblems} onOpen={() => model.setSettingsOpen(true)} />
      )}
      <Hero model={model} />
      <TranscriptCard model={model} />
    </div>
  );
}
