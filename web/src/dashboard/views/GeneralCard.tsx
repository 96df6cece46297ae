import { useId } from "react";
import { roundPercent } from "../format";
import type { DashboardModel } from "../model";
import { cueSoundOptions, duckingOptions, hintOf } from "../options";
import { Checkbox } from "./Checkbox";
import { Field } from "./Field";
import { Segmented } from "./Segmented";
import { Slider } from "./Slider";

const cueDeviceHint =
  "Where the chimes play. \"System default\" follows PulseAudio's default output — if that isn't " +
  "the device you're listening on, the cue plays where you can't hear it. Pick your " +
  "headset/speakers here and hit Test.";

export function GeneralCard({ model }: { model: DashboardModel }) {
  const ids = { cueSound: useId(), cueDevice: useId(), ducking: useId() };
  const { settings, updateSettings } = model;
  return (
    <section className="card">
      <div className="card-head">
        <h2 className="card-title">General</h2>
      </div>

      <Checkbox
        label="Hide the floating widget unless recording"
        checked={settings.hideWidgetWhenIdle}
        onChange={(hideWidgetWhenIdle) => updateSettings({ hideWidgetWhenIdle })}
        hint="The status widget stays out of sight and only pops up while you're dictating."
      />
      <Checkbox
        label="Play a sound when recording starts and stops"
        checked={settings.playCues}
        onChange={(playCues) => updateSettings({ playCues })}
        hint="A short chime confirms the mic is live — handy when you trigger it with the hotkey."
      />

      {settings.playCues && (
        <>
          <Field label="Cue sound" labelId={ids.cueSound}>
            <Segmented
              options={cueSoundOptions}
              value={settings.cueSound}
              onChange={(cueSound) => updateSettings({ cueSound })}
              labelledBy={ids.cueSound}
            />
          </Field>
          <Slider
            label={`Sound volume · ${roundPercent(settings.cueVolume)}%`}
            min={0}
            max={1}
            step={0.05}
            value={settings.cueVolume}
            onChange={(cueVolume) => updateSettings({ cueVolume })}
          />
          <Field label="Cue output device" htmlFor={ids.cueDevice} hint={cueDeviceHint}>
            <div className="row">
              <select
                id={ids.cueDevice}
                className="select"
                value={settings.cueDevice ?? ""}
                onChange={(event) => updateSettings({ cueDevice: event.target.value || null })}
              >
                <option value="">System default</option>
                {model.outputDevices.map((name) => (
                  <option key={name} value={name}>
                    {name}
                  </option>
                ))}
              </select>
              <button type="button" className="btn" onClick={() => model.testCue()}>
                Test
              </button>
            </div>
          </Field>
        </>
      )}

      <Field
        label="Other audio while recording"
        labelId={ids.ducking}
        hint={hintOf(duckingOptions, settings.ducking)}
      >
        <Segmented
          options={duckingOptions}
          value={settings.ducking}
          onChange={(ducking) => updateSettings({ ducking })}
          labelledBy={ids.ducking}
        />
      </Field>
    </section>
  );
}
