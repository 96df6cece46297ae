import { useId } from "react";
import { roundPercent } from "../format";
import type { DashboardModel } from "../model";
import { hintOf, languageOptions, outputOptions } from "../options";
import { Checkbox } from "./Checkbox";
import { Field } from "./Field";
import { HotkeyCapture } from "./HotkeyCapture";
import { Segmented } from "./Segmented";
import { Slider } from "./Slider";

export function CaptureCard({ model }: { model: DashboardModel }) {
  const ids = { mic: useId(), language: useId(), output: useId() };
  const { settings, updateSettings } = model;
  return (
    <section className="card">
      <div className="card-head">
        <h2 className="card-title">Capture</h2>
      </div>

      <Field label="Microphone" htmlFor={ids.mic}>
        <select
          id={ids.mic}
          className="select"
          value={settings.device ?? ""}
          onChange={(event) => updateSettings({ device: event.target.value || null })}
        >
          <option value="">System default</option>
          {model.inputDevices.map((name) => (
            <option key={name} value={name}>
              {name}
            </option>
          ))}
        </select>
      </Field>

      <Field label="Global hotkey" hint="Click and press your shortcut.">
        <HotkeyCapture value={model.hotkeyText} onChange={(text) => model.applyHotkey(text)} />
      </Field>

      <Field label="Language" htmlFor={ids.language}>
        {model.englishOnly ? (
          <select id={ids.language} className="select" value="en" disabled>
            <option value="en">English (model is English-only)</option>
          </select>
        ) : (
          <select
            id={ids.language}
            className="select"
            value={settings.language}
            onChange={(event) => updateSettings({ language: event.target.value })}
          >
            {languageOptions.map((option) => (
              <option key={option.value} value={option.value}>
                {option.label}
              </option>
            ))}
          </select>
        )}
      </Field>

      <Field label="Output" labelId={ids.output} hint={hintOf(outputOptions, settings.output)}>
        <Segmented
          options={outputOptions}
          value={settings.output}
          onChange={(output) => updateSettings({ output })}
          labelledBy={ids.output}
        />
      </Field>

      <Checkbox
        label="Clean up transcripts (strip tags, tidy whitespace)"
        checked={settings.cleanup}
        onChange={(cleanup) => updateSettings({ cleanup })}
      />
      <Checkbox
        label="Start listening on launch (stays in the tray)"
        checked={model.startOnLaunch}
        onChange={(on) => model.changeAutostart(on)}
      />

      {settings.mode === "continuous" && (
        <>
          <hr className="rule" />
          <Slider
            label={`VAD sensitivity · ${roundPercent(settings.vadSensitivity)}%`}
            min={0}
            max={1}
            step={0.05}
            value={settings.vadSensitivity}
            onChange={(vadSensitivity) => updateSettings({ vadSensitivity })}
          />
          <Slider
            label={`Pause to end a phrase · ${settings.silenceMs} ms`}
            min={300}
            max={2000}
            step={50}
            value={settings.silenceMs}
            onChange={(silenceMs) => updateSettings({ silenceMs })}
          />
        </>
      )}
    </section>
  );
}
