// The opener plugin's link handling: a left click on a link to a web, mail or phone address,
// made without Alt or the Windows key and not handled by the page (nor by the shell plugin's
// listener on the body), becomes a request for a new window, which the client hands to the
// desktop's browser, when the link has the target "_blank", Ctrl or Shift is held, or the link
// leads to another origin.
(function () {
  "use strict";
  const external = /^(https?:\/\/|mailto:|tel:)/i;
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return;
    const link = event.target instanceof Element ? event.target.closest("a") : null;
    if (!link || !external.test(link.href)) return;
    const foreign = !/^https?:/i.test(link.href) || new URL(link.href).origin !== location.origin;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey && !foreign) return;
    event.preventDefault();
    window.open(link.href, "_blank");
  });
})();
