// How far a download has got, as a whole percentage with halves upward. Worked out on the byte
// counts as integers: in floating point 29 of 200 comes out just under 14.5 and would round down.
// `whole` is above 0; both are byte counts, exact as numbers far beyond any model's size.
export function percentOf(part: number, whole: number): number {
  const twiceWhole = 2 * whole;
  const scaled = 200 * part + whole;
  return (scaled - (scaled % twiceWhole)) / twiceWhole;
}
