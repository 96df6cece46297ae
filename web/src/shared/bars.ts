// The arithmetic of the level bars: their envelope across the row, their gradient colours, and
// one display frame of their motion.

export type Rgb = readonly [number, number, number];

export const levelGradientStops: readonly Rgb[] = [
  [70, 214, 164],
  [245, 185, 74],
  [255, 90, 110],
];

export const barMotion = {
  start: 0.06,
  rest: 0.05,
  activeFloor: 0.08,
  ceiling: 1,
  gain: 1.5,
  smoothing: 0.3,
} as const;

// 1 for the middle bar, 0.5 for the outermost ones.
export function barEnvelope(i: number, n: number): number {
  if (n <= 1) return 1;
  const c = (n - 1) / 2;
  const x = Math.abs(i - c) / c;
  return 0.5 + 0.5 * (1 - x * x);
}

// Halves round up, as Math.round does for the positive values here.
export function barColor(i: number, n: number): string {
  const last = levelGradientStops.length - 1;
  const p = n <= 1 ? 0 : i / (n - 1);
  const x = p * last;
  const lower = Math.floor(x);
  const upper = Math.min(lower + 1, last);
  const f = x - lower;
  const channel = (k: number) => {
    const from = levelGradientStops[lower][k];
    return Math.round(from + (levelGradientStops[upper][k] - from) * f);
  };
  return `rgb(${channel(0)}, ${channel(1)}, ${channel(2)})`;
}

export interface BarWave {
  frequency: number; // radians per second
  phase: number; // radians
}

export function barWaves(n: number): BarWave[] {
  return Array.from({ length: Math.max(0, n) }, (_, i) => ({
    frequency: 5 + 1.6 * i,
    phase: 1.7 * i,
  }));
}

// Where bar i heads at `seconds`: resting when inactive, else the level shaped by the envelope
// and a wobble, clipped to the bar's range.
export function barTarget(
  active: boolean,
  level: number | null,
  i: number,
  n: number,
  wave: BarWave,
  seconds: number,
): number {
  if (!active) return barMotion.rest;
  const wobble = 0.7 + 0.3 * Math.sin(seconds * wave.frequency + wave.phase);
  const raw = (level ?? 0) * barMotion.gain * barEnvelope(i, n) * wobble;
  return Math.max(Math.min(raw, barMotion.ceiling), barMotion.activeFloor);
}

// Whether bar i's target is the same at every moment: at rest, or with a level that the floor
// (or the ceiling) clips whatever the wobble does. The wobble's range, 0.4 to 1, is widened a
// little so that rounding in `barTarget` cannot escape it.
export function barTargetIsSteady(
  active: boolean,
  level: number | null,
  i: number,
  n: number,
): boolean {
  if (!active) return true;
  const reach = (level ?? 0) * barMotion.gain * barEnvelope(i, n);
  const clip = (raw: number) => Math.max(Math.min(raw, barMotion.ceiling), barMotion.activeFloor);
  return clip(reach * 0.39) === clip(reach * 1.01);
}

export function barStep(height: number, target: number): number {
  return height + (target - height) * barMotion.smoothing;
}

export function barTransform(height: number): string {
  return `scaleY(${height.toFixed(3)})`;
}
