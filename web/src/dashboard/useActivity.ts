// The activity list and the transcripts, newest first and kept to their limits, and the mark on
// the transcript copied last.

import { useCallback, useRef, useState } from "react";
import { ignore } from "./errors";

export const activityLimit = 40;
export const transcriptLimit = 50;
export const copiedMarkMs = 1200;

export function useActivity() {
  const [transcripts, setTranscripts] = useState<string[]>([]);
  const [activity, setActivity] = useState<string[]>([]);
  const [copiedIndex, setCopiedIndex] = useState<number | null>(null);
  const copies = useRef(0);

  const appendLog = useCallback((line: string) => {
    setActivity((lines) => [line, ...lines].slice(0, activityLimit));
  }, []);

  const takeTranscript = useCallback(
    (text: string) => setTranscripts((list) => [text, ...list].slice(0, transcriptLimit)),
    [],
  );

  // A later copy moves the mark; the earlier copy's timer then leaves it alone.
  const copyText = (text: string, index: number) => {
    const clipboard = typeof navigator === "undefined" ? undefined : navigator.clipboard;
    if (!clipboard || typeof clipboard.writeText !== "function") return;
    let writing: Promise<void>;
    try {
      writing = clipboard.writeText(text);
    } catch {
      return;
    }
    writing.then(() => {
      const copy = ++copies.current;
      setCopiedIndex(index);
      setTimeout(() => {
        if (copies.current === copy) setCopiedIndex(null);
      }, copiedMarkMs);
    }, ignore);
  };

  return {
    transcripts,
    activity,
    copiedIndex,
    appendLog,
    takeTranscript,
    copyText,
    clearTranscripts: () => setTranscripts([]),
    clearActivity: () => setActivity([]),
  };
}
