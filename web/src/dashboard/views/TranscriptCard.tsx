import type { DashboardModel } from "../model";

export function TranscriptCard({ model }: { model: DashboardModel }) {
  const { transcripts, copiedIndex } = model;
  const [newest, ...older] = transcripts;
  const hasAny = transcripts.length > 0;
  return (
    <section className="card transcript-card">
      <div className="card-head">
        <h2 className="card-title">Transcript</h2>
        {hasAny && (
          <div className="card-actions">
            <button
              type="button"
              className={copiedIndex === -1 ? "btn btn-small is-copied" : "btn btn-small"}
              onClick={() => model.copyText(newest, -1)}
            >
              {copiedIndex === -1 ? "Copied" : "Copy"}
            </button>
            <button
              type="button"
              className="btn btn-small"
              onClick={() => model.clearTranscripts()}
            >
              Clear
            </button>
          </div>
        )}
      </div>
      {!hasAny ? (
        <p className="empty">Dictated text shows up here.</p>
      ) : (
        <>
          <div
            className="transcript-latest selectable"
            title="Click to copy"
            onClick={() => model.copyText(newest, -1)}
          >
            {newest}
          </div>
          {older.length > 0 && (
            <ul className="transcript-list">
              {older.map((text, i) => (
                <li
                  key={i}
                  className="transcript-item selectable"
                  title="Click to copy"
                  onClick={() => model.copyText(text, i)}
                >
                  {i === copiedIndex ? <span className="copied">Copied</span> : text}
                </li>
              ))}
            </ul>
          )}
        </>
      )}
    </section>
  );
}
