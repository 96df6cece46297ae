import type { Choice } from "../options";

interface SegmentedProps<T extends string> {
  options: readonly Choice<T>[];
  value: T;
  onChange(value: T): void;
  labelledBy?: string;
  className?: string;
}

// A row of buttons of which exactly the current value is marked.
export function Segmented<T extends string>({
  options,
  value,
  onChange,
  labelledBy,
  className,
}: SegmentedProps<T>) {
  return (
    <div
      className={className ? `segmented ${className}` : "segmented"}
      role="group"
      aria-labelledby={labelledBy}
    >
      {options.map((option) => {
        const active = option.value === value;
        return (
          <button
            key={option.value}
            type="button"
            className={active ? "seg-btn is-active" : "seg-btn"}
            aria-pressed={active}
            onClick={() => onChange(option.value)}
          >
            {option.label}
          </button>
        );
      })}
    </div>
  );
}
