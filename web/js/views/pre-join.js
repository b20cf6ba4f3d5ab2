// "/pre-join/<id>": the room a deep link opened, before joining it.
import { h } from "../dom.js";

export function mount(root, params) {
  document.title = "Tavrix — вход в комнату";
  root.append(
    h("main.page", {},
      h("p.muted", {}, "Вход в комнату"),
      h("h1.room", {}, params.id),
      h("p", {}, "Проверьте камеру и микрофон перед входом."),
      h("div.row", {}, h("a.button", { href: "/", "data-link": true }, "К консоли"))));
}
