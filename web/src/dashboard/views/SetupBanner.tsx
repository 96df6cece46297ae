interface SetupBannerProps {
  problems: readonly string[];
  onOpen(): void;
}

export function SetupBanner({ problems, onOpen }: SetupBannerProps) {
  return (
    <button
      type="button"
      className="banner banner-warn banner-alert"
      title="Open settings to finish setup"
      onClick={onOpen}
    >
      <span className="banner-body">
        {problems.length === 1 ? (
          problems[0] + " — finish setup to start dictating."
        ) : (
          <>
            <strong>Finish setup to start dictating:</strong>
            <ul className="banner-list">
              {problems.map((problem, i) => (
                <li key={i}>{problem}</li>
              ))}
            </ul>
          </>
        )}
      </span>
      <span className="banner-action">Open settings →</span>
    </button>
  );
}
