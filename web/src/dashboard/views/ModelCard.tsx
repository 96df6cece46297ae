import { useId } from "react";
import type { ModelListing } from "../../ipc";
import { percentOf } from "../../shared";
import { formatMb } from "../format";
import type { DashboardModel } from "../model";

function modelOptionLabel(model: ModelListing): string {
  const size = formatMb(model.sizeMb * 1_048_576);
  return `${model.label} · ${size}` + (model.downloaded ? " · downloaded" : "");
}

function ModelState({ model }: { model: DashboardModel }) {
  const { settings, downloadProgress, selectedModel, backendStatus } = model;
  if (downloadProgress && downloadProgress.id === settings.modelId) {
    const { received, total } = downloadProgress;
    const percent = total > 0 ? percentOf(received, total) : 0;
    return (
      <div className="model-state">
        <div
          className="progress"
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={percent}
        >
          <div className="progress-fill" style={{ width: `${percent}%` }} />
        </div>
        <p className="hint">
          {"Downloading… " + formatMb(received) + (total > 0 ? " / " + formatMb(total) : "")}
        </p>
      </div>
    );
  }
  if (model.loadingSelectedModel) {
    return (
      <div className="model-state">
        <div className="progress progress-loading" role="progressbar">
          <div className="progress-sweep" />
        </div>
        <p className="hint">
          Loading the model into memory… the first start can take a few seconds.
        </p>
      </div>
    );
  }
  if (selectedModel && !selectedModel.downloaded) {
    return (
      <div className="model-state model-action">
        <button
          type="button"
          className="btn btn-primary"
          onClick={() => model.downloadSelectedModel()}
        >
          Download
        </button>
        <span className="hint">Required before dictating.</span>
      </div>
    );
  }
  if (selectedModel) {
    return (
      <div className="model-state model-action">
        <button type="button" className="btn btn-small" onClick={() => model.deleteSelectedModel()}>
          Delete download
        </button>
        <span className="hint">
          {backendStatus.engineRunning ? "Loaded: " + (backendStatus.modelId ?? "") : "Ready"}
        </span>
      </div>
    );
  }
  return null;
}

export function ModelCard({ model }: { model: DashboardModel }) {
  const headingId = useId();
  const description = model.selectedModel?.description;
  return (
    <section className="card">
      <div className="card-head">
        <h2 className="card-title" id={headingId}>
          Model
        </h2>
        <span className="card-meta">whisper.cpp · on-device</span>
      </div>
      <select
        className="select"
        aria-labelledby={headingId}
        value={model.settings.modelId}
        onChange={(event) => model.updateSettings({ modelId: event.target.value })}
      >
        {model.modelList.map((entry) => (
          <option key={entry.id} value={entry.id}>
            {modelOptionLabel(entry)}
          </option>
        ))}
      </select>
      {description && <p className="hint">{description}</p>}
      <ModelState model={model} />
    </section>
  );
}
