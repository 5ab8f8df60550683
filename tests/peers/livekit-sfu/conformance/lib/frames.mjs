// Synthetic I420 frames that change every time (a moving gradient and a moving bar), so that an
// encoder has real work at any rate.
export function makeFrame(width, height, n) {
  const ySize = width * height;
  const cSize = (width / 2) * (height / 2);
  const data = new Uint8Array(ySize + 2 * cSize);
  const bar = (n * 8) % width;
  for (let y = 0; y < height; y += 1) {
    const row = y * width;
    for (let x = 0; x < width; x += 1) data[row + x] = (x + y + n * 4) & 0xff;
    for (let x = bar; x < Math.min(width, bar + 32); x += 1) data[row + x] = 235;
  }
  data.fill(128 + ((n * 3) & 0x3f), ySize, ySize + cSize);
  data.fill(128 - ((n * 2) & 0x3f), ySize + cSize);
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
