// Small inline icons; they take the colour of the text around them.

const decorative = { "aria-hidden": true, focusable: false } as const;

export function GearIcon() {
  return (
    <svg {...decorative} width="14" height="14" viewBox="0 0 16 16">
      <path
        fill="currentColor"
        fillRule="evenodd"
        d={
          "M13.27 6.84L15.14 7.10L15.14 8.90L13.27 9.16L12.55 10.91L13.69 12.41L12.41 13.69" +
          "L10.91 12.55L9.16 13.27L8.90 15.14L7.10 15.14L6.84 13.27L5.09 12.55L3.59 13.69" +
          "L2.31 12.41L3.45 10.91L2.73 9.16L0.86 8.90L0.86 7.10L2.73 6.84L3.45 5.09L2.31 3.59" +
          "L3.59 2.31L5.09 3.45L6.84 2.73L7.10 0.86L8.90 0.86L9.16 2.73L10.91 3.45L12.41 2.31" +
          "L13.69 3.59L12.55 5.09Z" +
          "M10.4 8A2.4 2.4 0 1 0 5.6 8A2.4 2.4 0 1 0 10.4 8Z"
        }
      />
    </svg>
  );
}

export function MinimizeIcon() {
  return (
    <svg {...decorative} width="10" height="10" viewBox="0 0 10 10">
      <path d="M1 5.5H9" stroke="currentColor" strokeWidth="1.2" />
    </svg>
  );
}

export function CloseIcon() {
  return (
    <svg {...decorative} width="10" height="10" viewBox="0 0 10 10">
      <path d="M1.5 1.5L8.5 8.5M8.5 1.5L1.5 8.5" stroke="currentColor" strokeWidth="1.2" />
    </svg>
  );
}

export function MicIcon() {
  return (
    <svg {...decorative} width="30" height="30" viewBox="0 0 24 24" fill="none">
      <rect x="9" y="2.5" width="6" height="11.5" rx="3" fill="currentColor" />
      <path
        d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M8.5 21h7"
        stroke="currentColor"
        strokeWidth="1.8"
        strokeLinecap="round"
      />
    </svg>
  );
}
