import type { ReactNode } from "react";

interface FieldProps {
  label: string;
  // Set for a control a label element can name; otherwise the control names itself through
  // aria-labelledby with `labelId`.
  htmlFor?: string;
  labelId?: string;
  hint?: string;
  children: ReactNode;
}

export function Field({ label, htmlFor, labelId, hint, children }: FieldProps) {
  return (
    <div className="field">
      {htmlFor ? (
        <label className="field-label" htmlFor={htmlFor} id={labelId}>
          {label}
        </label>
      ) : (
        <div className="field-label" id={labelId}>
          {label}
        </div>
      )}
      {children}
      {hint && <p className="hint">{hint}</p>}
    </div>
  );
}
