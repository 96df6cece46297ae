import { useDashboard } from "./useDashboard";
import { DashboardView } from "./views/DashboardView";

export function Dashboard() {
  return <DashboardView model={useDashboard()} />;
}
