// The views by path, and deep links by address. Pure: no DOM.

// The view of `path`: {view, params}. Unknown paths show the console's "not found" view.
export function matchRoute(path) {
  const clean = (path || "/").replace(/\/+$/, "") || "/";
  if (clean === "/" || clean === "/index.html") return { view: "console", params: {} };
  if (clean === "/desktop-annotation/canvas") return { view: "annotation-canvas", params: {} };
  if (clean === "/desktop-annotation/toolbar") return { view: "annotation-toolbar", params: {} };
  if (clean === "/desktop-remote-frame") return { view: "remote-frame", params: {} };
  const preJoin = /^\/pre-join\/([^/]+)$/.exec(clean);
  if (preJoin) return { view: "pre-join", params: { id: decodeURIComponent(preJoin[1]) } };
  return { view: "not-found", params: { path: clean } };
}

// The page a deep link opens: "tavrix://room/<id>" gives "/pre-join/<id>", the id being the
// rest of the link's path; any other link gives null.
export function deepLinkTarget(link) {
  let url;
  try {
    url = new URL(String(link || "").trim());
  } catch {
    return null;
  }
  if (url.protocol !== "tavrix:" || url.hostname !== "room") return null;
  const id = url.pathname.replace(/^\/+|\/+$/g, "");
  return id ? "/pre-join/" + id : null;
}
