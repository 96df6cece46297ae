import { memo, useRef } from "react";
import { useDashboard } from "./useDashboard";
import { usePageShown } from "./usePageShown";
import { DashboardView } from "./views/DashboardView";

const ShownView = memo(DashboardView);

// While its window is hidden the dashboard keeps its state and renders none of it: nobody sees
// it, and every status, activity line and transcript would otherwise render the whole view again
// for the collector to clear, the dashboard's largest cost while dictating. The newest state
// renders as the window shows.
export function Dashboard() {
  const model = useDashboard();
  const shownModel = useRef(model);
  if (usePageShown()) shownModel.current = model;
  return <ShownView model={shownModel.current} />;
}
