// The opener plugin's link handling. A left click, made without Alt or the Windows key and not
// handled by the page (nor by the shell plugin's listener on the body), on a link to a web,
// mail or phone address whose target is "_blank", or on such a link with Ctrl or Shift held,
// opens the address with the desktop's handler instead of the web view. The pages may not call
// the opener's own commands, so the address goes through the shell's "open", which takes the
// same addresses.
(function () {
  "use strict";
  const external = /^(https?:\/\/|mailto:|tel:)/i;
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return;
    const link = event.target instanceof Element ? event.target.closest("a") : null;
    if (!link || !external.test(link.href)) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    event.preventDefault();
    const core = window.__ATRIUM__;
    if (core) core.invoke("plugin:shell|open", { path: link.href }).catch(() => {});
  });
})();
