// The shell plugin's link handling: a click on a link whose target is "_blank" and whose
// address is a web, mail or phone address goes to "plugin:shell|open" instead of the web view.
// It listens on the page's body, so that it runs before listeners on the window.
(function () {
  "use strict";
  const external = /^(https?:\/\/|mailto:|tel:)/i;
  const onClick = (event) => {
    const link = event.target instanceof Element ? event.target.closest("a") : null;
    if (!link || link.target !== "_blank" || !external.test(link.href)) return;
    event.preventDefault();
    const core = window.__ATRIUM__;
    if (core) core.invoke("plugin:shell|open", { path: link.href }).catch(() => {});
  };
  const attach = () => document.body && document.body.addEventListener("click", onClick);
  if (document.body) attach();
  else document.addEventListener("DOMContentLoaded", attach, { once: true });
})();
