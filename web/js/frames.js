// The binary messages of the native screen share and of microphone chunks. Pure: no DOM.

// A FrameMessage: width, height (u32 LE), timestamp in µs (u64 LE), then BGRA pixels. Answers
// {width, height, timestampUs, rgba, ended} with the pixels turned into RGBA, or throws on a
// message whose length does not match its size. A message of width and height 0 is the share's
// end: its source went away (`ended`), and no frame follows.
export function parseFrameMessage(buffer) {
  const bytes = buffer instanceof ArrayBuffer ? new Uint8Array(buffer) : new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength);
  if (bytes.length < 16) throw new Error(`кадр короче заголовка: ${bytes.length} байт`);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const width = view.getUint32(0, true);
  const height = view.getUint32(4, true);
  const timestampUs = view.getBigUint64(8, true);
  const expected = 16 + width * height * 4;
  if (bytes.length !== expected) throw new Error(`кадр ${width}×${height}: ${bytes.length} байт вместо ${expected}`);
  const rgba = new Uint8ClampedArray(width * height * 4);
  for (let i = 0, p = 16; i < rgba.length; i += 4, p += 4) {
    rgba[i] = bytes[p + 2];
    rgba[i + 1] = bytes[p + 1];
    rgba[i + 2] = bytes[p];
    rgba[i + 3] = bytes[p + 3];
  }
  return { width, height, timestampUs, rgba, ended: width === 0 && height === 0 };
}

// An AudioChunkMessage: timestamp in µs (u64 LE), then 16-bit stereo PCM. Answers
// {timestampUs, frames, peak} with peak the largest magnitude between 0 and 1.
export function parseAudioChunk(buffer) {
  const view = new DataView(buffer);
  if (buffer.byteLength < 8) throw new Error(`звуковой пакет короче заголовка: ${buffer.byteLength} байт`);
  const timestampUs = view.getBigUint64(0, true);
  const samples = (buffer.byteLength - 8) >> 1;
  let peak = 0;
  for (let i = 0; i < samples; i++) peak = Math.max(peak, Math.abs(view.getInt16(8 + i * 2, true)));
  return { timestampUs, frames: samples >> 1, peak: peak / 32768 };
}

// Float samples (-1..1) as 16-bit little-endian PCM bytes, clamped.
export function pcm16Bytes(samples) {
  const out = new Uint8Array(samples.length * 2);
  const view = new DataView(out.buffer);
  for (let i = 0; i < samples.length; i++) {
    const s = Math.max(-1, Math.min(1, samples[i]));
    view.setInt16(i * 2, s < 0 ? Math.round(s * 32768) : Math.round(s * 32767), true);
  }
  return out;
}
