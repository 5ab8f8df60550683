// Synthetic I420 frames like a screen's: a still gradient with a bar that moves every frame, so
// that each frame differs and the encoder still keeps the rate on a busy machine.
export function makeFrame(width, height, n) {
  const ySize = width * height;
  const cSize = (width / 2) * (height / 2);
  const data = new Uint8Array(ySize + 2 * cSize);
  const bar = (n * 8) % width;
  for (let y = 0; y < height; y += 1) {
    const row = y * width;
    for (let x = 0; x < width; x += 1) data[row + x] = (x + y) & 0xff;
    data.fill(235, row + bar, row + Math.min(width, bar + 32));
  }
  data.fill(128, ySize);
  return data;
}

// Calls push(n) at `fps` until stop() is called; the count of pushes so far is kept.
export function pump(fps, push) {
  const started = Date.now();
  let n = 0;
  let timer = null;
  const tick = () => {
    push(n);
    n += 1;
    // Scheduled against the start so that the rate does not drift with timer slack.
    timer = setTimeout(tick, Math.max(0, started + (n * 1000) / fps - Date.now()));
  };
  tick();
  return {
    get pushed() { return n; },
    stop() { clearTimeout(timer); },
  };
}
