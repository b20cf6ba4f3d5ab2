// The single page of the embedded web application: shows the view of the window's path.
import { matchRoute, deepLinkTarget } from "./routes.js";
import { api, available, emit } from "./native.js";
import { closeToTray } from "./settings.js";
import { h } from "./dom.js";

const views = {
  console: () => import("./views/console.js"),
  "annotation-canvas": () => import("./views/annotation-canvas.js"),
  "annotation-toolbar": () => import("./views/annotation-toolbar.js"),
  "remote-frame": () => import("./views/remote-frame.js"),
  "pre-join": () => import("./views/pre-join.js"),
};

const root = document.getElementById("app");
let unmount = null;
// Counts the calls of show(): when navigations overlap, only the latest one mounts its view.
let shown = 0;

export function navigate(path) {
  if (location.pathname !== path) history.pushState(null, "", path);
  return show();
}

async function show() {
  const turn = ++shown;
  const route = matchRoute(location.pathname);
  if (unmount) unmount();
  unmount = null;
  root.replaceChildren();
  document.body.dataset.view = route.view;
  if (!views[route.view]) {
    document.title = "Tavrix";
    root.append(
      h("main.page", {},
        h("h1", {}, "Страница не найдена"),
        h("p.muted", {}, route.params.path),
        h("a", { href: "/", "data-link": true }, "К консоли")));
    return;
  }
  const module = await views[route.view]();
  if (turn !== shown) return;
  unmount = module.mount(root, route.params, { navigate }) || null;
}

// Links inside the page change the view without loading the page again.
document.addEventListener("click", (event) => {
  const link = event.target instanceof Element ? event.target.closest("a[data-link]") : null;
  if (!link || event.defaultPrevented || event.button !== 0 || event.ctrlKey || event.shiftKey) return;
  event.preventDefault();
  navigate(new URL(link.href).pathname);
});
window.addEventListener("popstate", show);

// The main window tells the client its saved close-to-tray setting and follows deep links.
function startMainWindow() {
  if (!available()) return;
  emit("desktop://set-close-to-tray", closeToTray()).catch(() => {});
  const deepLink = api().deepLink;
  if (!deepLink) return;
  const open = (urls) => {
    for (const url of [].concat(urls || [])) {
      const target = deepLinkTarget(url);
      if (target) return navigate(target);
    }
  };
  deepLink.getCurrent().then(open, () => {});
  deepLink.onOpenUrl(open).catch(() => {});
}

const first = matchRoute(location.pathname).view;
if (first === "console" || first === "pre-join" || first === "not-found") startMainWindow();
show();

