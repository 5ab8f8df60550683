// Reads the time stamp a test pattern carries in its top rows (see tests/unit/livekit_pattern.cpp):
// 64 blocks of 16×16 luma, white for 1 and black for 0: the bits 1010, a 48-bit Unix time in
// milliseconds (most significant first), the XOR of its six bytes, and 0101.
export const BLOCK = 16;
export const BITS = 64;

export function decodeStamp(i420, width, height) {
  if (width < BLOCK * BITS || height < BLOCK) return null;
  const bits = new Array(BITS);
  for (let b = 0; b < BITS; b += 1) {
    let sum = 0;
    for (let y = 4; y < 12; y += 1) {
      const row = y * width + b * BLOCK;
      for (let x = 4; x < 12; x += 1) sum += i420[row + x];
    }
    bits[b] = sum / 64 > 128 ? 1 : 0;
  }
  const head = bits.slice(0, 4).join('');
  const tail = bits.slice(60, 64).join('');
  if (head !== '1010' || tail !== '0101') return null;
  let stamp = 0;
  const bytes = [];
  for (let i = 0; i < 6; i += 1) {
    let byte = 0;
    for (let j = 0; j < 8; j += 1) byte = (byte << 1) | bits[4 + i * 8 + j];
    bytes.push(byte);
    stamp = stamp * 256 + byte;
  }
  let check = 0;
  for (let j = 0; j < 8; j += 1) check = (check << 1) | bits[52 + j];
  if (bytes.reduce((a, b) => a ^ b, 0) !== check) return null;
  return stamp;
}
