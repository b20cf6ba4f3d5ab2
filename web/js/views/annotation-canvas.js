// "/desktop-annotation/canvas": a transparent canvas over a whole monitor that the user draws
// on. The toolbar window sets the pen through "annotation://tool" and clears it through
// "annotation://clear".
import { listen } from "../native.js";

export function mount(root) {
  document.title = "Tavrix Screen Annotation Canvas";
  document.documentElement.classList.add("transparent");
  const canvas = document.createElement("canvas");
  canvas.className = "annotation-canvas";
  root.append(canvas);
  const context = canvas.getContext("2d");
  const pen = { color: "#ff4d4f", width: 4, erase: false };
  const strokes = []; // kept so a resize can draw them again

  const resize = () => {
    const scale = window.devicePixelRatio || 1;
    canvas.width = Math.round(innerWidth * scale);
    canvas.height = Math.round(innerHeight * scale);
    context.setTransform(scale, 0, 0, scale, 0, 0);
    redraw();
  };
  const drawStroke = (stroke) => {
    context.globalCompositeOperation = stroke.erase ? "destination-out" : "source-over";
    context.strokeStyle = stroke.color;
    context.lineWidth = stroke.erase ? stroke.width * 4 : stroke.width;
    context.lineCap = "round";
    context.lineJoin = "round";
    context.beginPath();
    stroke.points.forEach(([x, y], i) => (i ? context.lineTo(x, y) : context.moveTo(x, y)));
    if (stroke.points.length === 1) context.lineTo(stroke.points[0][0] + 0.01, stroke.points[0][1]);
    context.stroke();
  };
  const redraw = () => {
    context.clearRect(0, 0, canvas.width, canvas.height);
    strokes.forEach(drawStroke);
  };

  let current = null;
  canvas.addEventListener("pointerdown", (e) => {
    canvas.setPointerCapture(e.pointerId);
    current = { ...pen, points: [[e.clientX, e.clientY]] };
    strokes.push(current);
    drawStroke(current);
  });
  canvas.addEventListener("pointermove", (e) => {
    if (!current) return;
    current.points.push([e.clientX, e.clientY]);
    redraw();
  });
  const end = () => (current = null);
  canvas.addEventListener("pointerup", end);
  canvas.addEventListener("pointercancel", end);
  window.addEventListener("resize", resize);
  resize();

  const stops = [];
  listen("annotation://tool", (tool) => Object.assign(pen, tool || {})).then((s) => stops.push(s), () => {});
  listen("annotation://clear", () => {
    strokes.length = 0;
    redraw();
  }).then((s) => stops.push(s), () => {});

  return () => {
    window.removeEventListener("resize", resize);
    stops.forEach((stop) => typeof stop === "function" && stop());
  };
}
