import type { DashboardModel } from "../model";

export function ActivityCard({ model }: { model: DashboardModel }) {
  return (
    <section className="card">
      <div className="card-head">
        <h2 className="card-title">Activity</h2>
        <button type="button" className="btn btn-small" onClick={() => model.clearActivity()}>
          Clear
        </button>
      </div>
      <ul className="activity selectable">
        {model.activity.map((line, i) => (
          <li key={i}>{line}</li>
        ))}
      </ul>
    </section>
  );
}
