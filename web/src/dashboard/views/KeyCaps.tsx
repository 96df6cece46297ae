import { formatAccelerator } from "../format";

export function KeyCaps({ accelerator }: { accelerator: string }) {
  return (
    <>
      {formatAccelerator(accelerator).map((label, i) => (
        <kbd key={i} className="keycap">
          {label}
        </kbd>
      ))}
    </>
  );
}
