interface PowerButtonProps {
  on: boolean;
  onToggle(): void;
}

export function PowerButton({ on, onToggle }: PowerButtonProps) {
  return (
    <button
      type="button"
      className={on ? "power is-on" : "power"}
      title={on ? "Turn off" : "Turn on"}
      onClick={onToggle}
    >
      <span className="power-dot" />
      {on ? "On" : "Off"}
    </button>
  );
}
