// "/desktop-annotation/toolbar": the strip above the annotation canvas: pen on/off, colour,
// eraser, clear and close.
import { h } from "../dom.js";
import { call, emit, errorText, listen } from "../native.js";

const colours = ["#ff4d4f", "#ffc53d", "#46a758", "#3e63dd", "#ffffff"];

export function mount(root) {
  document.title = "Tavrix Screen Annotation Toolbar";
  document.documentElement.classList.add("transparent");
  const state = { drawing: false, color: colours[0], erase: false };
  const message = h("span.toolbar-message");
  const fail = (error) => {
    message.textContent = errorText(error);
    setTimeout(() => (message.textContent = ""), 4000);
  };
  const sendTool = () => emit("annotation://tool", { color: state.color, erase: state.erase }).catch(fail);

  const penButton = h("button.tool", { type: "button", title: "Перо" }, "✎");
  const eraserButton = h("button.tool", { type: "button", title: "Ластик" }, "⌫");
  const setDrawing = async (on, erase = state.erase) => {
    state.erase = erase;
    try {
      await call("set_annotation_interactive", { interactive: on, keepVisible: true });
      state.drawing = on;
    } catch (error) {
      fail(error);
    }
    penButton.classList.toggle("active", state.drawing && !state.erase);
    eraserButton.classList.toggle("active", state.drawing && state.erase);
    sendTool();
  };
  penButton.onclick = () => setDrawing(!(state.drawing && !state.erase), false);
  eraserButton.onclick = () => setDrawing(!(state.drawing && state.erase), true);

  const swatches = colours.map((colour) => {
    const swatch = h("button.swatch", { type: "button", title: colour, style: { background: colour } });
    swatch.onclick = () => pick(colour);
    return swatch;
  });
  const custom = h("input.custom-colour", { type: "color", value: state.color, title: "Свой цвет" });
  custom.oninput = () => pick(custom.value);
  const pick = (colour) => {
    state.color = colour;
    state.erase = false;
    swatches.forEach((s) => s.classList.toggle("active", s.title === colour));
    if (!state.drawing) setDrawing(true, false);
    else {
      penButton.classList.add("active");
      eraserButton.classList.remove("active");
      sendTool();
    }
  };
  swatches[0].classList.add("active");

  const clear = h("button.tool", { type: "button", title: "Очистить", onclick: () => emit("annotation://clear", null).catch(fail) }, "⟲");
  const close = h("button.tool.close", { type: "button", title: "Закрыть", onclick: () => call("close_annotation_overlay").catch(fail) }, "✕");

  root.append(h("div.toolbar", {}, penButton, eraserButton, h("span.divider"), ...swatches, custom, h("span.divider"), clear, close, message));

  let stop = null;
  listen("annotation://closed", () => {
    state.drawing = false;
    penButton.classList.remove("active");
    eraserButton.classList.remove("active");
  }).then((s) => (stop = s), () => {});
  return () => typeof stop === "function" && stop();
}
