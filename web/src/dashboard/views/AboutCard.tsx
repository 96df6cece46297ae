import type { DashboardModel } from "../model";

export function AboutCard({ model }: { model: DashboardModel }) {
  const version = model.appVersion !== "" ? "v" + model.appVersion : "";
  return (
    <section className="card">
      <div className="card-head">
        <h2 className="card-title">About</h2>
        <span className="card-meta">{"Halvet Lirra " + version}</span>
      </div>
      <div className="row">
        {model.updateAvailable ? (
          <button
            type="button"
            className="btn btn-primary btn-small"
            onClick={() => model.installUpdate()}
          >
            Install &amp; restart
          </button>
        ) : (
          <button type="button" className="btn btn-small" onClick={() => model.checkUpdates()}>
            Check for updates
          </button>
        )}
        {model.updateText !== "" && <span className="hint">{model.updateText}</span>}
      </div>
    </section>
  );
}
