import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { keyEventToAccelerator } from "../format";
import { KeyCaps } from "./KeyCaps";

interface HotkeyCaptureProps {
  value: string;
  onChange(accelerator: string): void;
}

export function HotkeyCapture({ value, onChange }: HotkeyCaptureProps) {
  const [capturing, setCapturing] = useState(false);
  // The newest handler, in place before any key can reach the listener below.
  const latestOnChange = useRef(onChange);
  useLayoutEffect(() => {
    latestOnChange.current = onChange;
  }, [onChange]);

  useEffect(() => {
    if (!capturing) return;
    // On the window in the capture phase, so no other handler of the page (and no default
    // action such as Enter pressing this very button) sees the keys of the shortcut.
    const onKeyDown = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopImmediatePropagation();
      if (event.key === "Escape") {
        setCapturing(false);
        return;
      }
      const accelerator = keyEventToAccelerator(event);
      if (accelerator === null) return;
      setCapturing(false);
      latestOnChange.current(accelerator);
    };
    window.addEventListener("keydown", onKeyDown, true);
    return () => window.removeEventListener("keydown", onKeyDown, true);
  }, [capturing]);

  return (
    <button
      type="button"
      className={capturing ? "hotkey is-recording" : "hotkey"}
      title="Click, then press your shortcut"
      onClick={(event) => {
        // Capture ends on blur, so the button has to hold the focus while it waits.
        if (!capturing) event.currentTarget.focus();
        setCapturing(!capturing);
      }}
      onBlur={() => setCapturing(false)}
    >
      {capturing ? (
        <>
          <span>Press keys… </span>
          <span className="muted">Esc to cancel</span>
        </>
      ) : (
        <KeyCaps accelerator={value} />
      )}
    </button>
  );
}
