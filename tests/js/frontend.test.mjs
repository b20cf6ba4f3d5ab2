// The front-end's pure modules: routes, deep links and the binary messages of the client.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";

const webDir = join(process.env.TAVRIX_SOURCE_DIR ?? join(import.meta.dirname, "../.."), "web/js");
// The modules have no imports of their own; node reads plain ".js" files as CommonJS, so they
// are loaded from their text.
const load = (name) =>
  import("data:text/javascript;base64," + Buffer.from(readFileSync(join(webDir, name))).toString("base64"));
const { matchRoute, deepLinkTarget } = await load("routes.js");
const { parseFrameMessage, parseAudioChunk, pcm16Bytes } = await load("frames.js");

test("every window's path shows its view", () => {
  const cases = [
    ["/", "console"],
    ["", "console"],
    ["/index.html", "console"],
    ["/desktop-annotation/canvas", "annotation-canvas"],
    ["/desktop-annotation/toolbar/", "annotation-toolbar"],
    ["/desktop-remote-frame", "remote-frame"],
    ["/pre-join/abc-123", "pre-join"],
    ["/pre-join/", "not-found"],
    ["/somewhere/else", "not-found"],
  ];
  for (const [path, view] of cases) assert.equal(matchRoute(path).view, view, path);
  assert.equal(matchRoute("/pre-join/room%20one").params.id, "room one");
});

test("deep links to a room open its pre-join page and nothing else", () => {
  assert.equal(deepLinkTarget("tavrix://room/abc-123"), "/pre-join/abc-123");
  assert.equal(deepLinkTarget("tavrix://room/abc-123/"), "/pre-join/abc-123");
  assert.equal(deepLinkTarget("tavrix://room/"), null);
  assert.equal(deepLinkTarget("tavrix://lesson/abc"), null);
  assert.equal(deepLinkTarget("https://room/abc"), null);
  assert.equal(deepLinkTarget("not a link"), null);
});

test("a frame message becomes RGBA pixels of its size", () => {
  // The 2 x 1 frame: width 2, height 1, a timestamp, then two BGRA pixels.
  const bytes = new Uint8Array([2, 0, 0, 0, 1, 0, 0, 0, 0x40, 0x42, 0x0f, 0, 0, 0, 0, 0, 1, 2, 3, 255, 10, 20, 30, 128]);
  const frame = parseFrameMessage(bytes.buffer);
  assert.equal(frame.width, 2);
  assert.equal(frame.height, 1);
  assert.equal(frame.timestampUs, 1000000n);
  assert.deepEqual(Array.from(frame.rgba), [3, 2, 1, 255, 30, 20, 10, 128]);
  assert.equal(frame.ended, false);
  const end = parseFrameMessage(new Uint8Array([0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0]).buffer);
  assert.deepEqual([end.ended, end.rgba.length], [true, 0]);
  assert.throws(() => parseFrameMessage(bytes.slice(0, 20).buffer), /кадр 2×1: 20 байт вместо 24/);
  assert.throws(() => parseFrameMessage(new ArrayBuffer(4)), /короче заголовка/);
});

test("audio chunks give their frame count and peak; microphone samples become 16-bit PCM", () => {
  const chunk = new DataView(new ArrayBuffer(8 + 8));
  chunk.setBigUint64(0, 5n, true);
  chunk.setInt16(8, -16384, true);
  chunk.setInt16(10, 100, true);
  chunk.setInt16(12, 0, true);
  chunk.setInt16(14, 8192, true);
  const parsed = parseAudioChunk(chunk.buffer);
  assert.equal(parsed.timestampUs, 5n);
  assert.equal(parsed.frames, 2);
  assert.equal(parsed.peak, 0.5);
  assert.deepEqual(Array.from(pcm16Bytes(new Float32Array([0, 1, -1, 2]))), [0, 0, 0xff, 0x7f, 0x00, 0x80, 0xff, 0x7f]);
});
