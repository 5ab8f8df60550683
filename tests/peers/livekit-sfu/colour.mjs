// The colour a decoded picture shows in its middle: the mean of a 16×16 block of an I420 frame,
// turned into red, green and blue as the client's converter marks its stream (BT.601, limited
// range).
const HALF = 8;

export function centreColour(i420, width, height) {
  if (width < 2 * HALF || height < 2 * HALF) return null;
  const cw = Math.ceil(width / 2);
  const ch = Math.ceil(height / 2);
  const uPlane = width * height;
  const vPlane = uPlane + cw * ch;
  const cx = Math.floor(width / 2);
  const cy = Math.floor(height / 2);
  let y = 0;
  let u = 0;
  let v = 0;
  for (let row = cy - HALF; row < cy + HALF; row += 1) {
    for (let col = cx - HALF; col < cx + HALF; col += 1) {
      y += i420[row * width + col];
      const c = (row >> 1) * cw + (col >> 1);
      u += i420[uPlane + c];
      v += i420[vPlane + c];
    }
  }
  const n = 4 * HALF * HALF;
  const l = 1.164 * (y / n - 16);
  const cb = u / n - 128;
  const cr = v / n - 128;
  const clamp = (x) => Math.max(0, Math.min(255, Math.round(x)));
  return [clamp(l + 1.596 * cr), clamp(l - 0.813 * cr - 0.391 * cb), clamp(l + 2.018 * cb)];
}
