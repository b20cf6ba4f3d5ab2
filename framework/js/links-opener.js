// The opener plugin's link handling. A left click on a link to a web, mail or phone address,
// made without Alt or the Windows key and not handled by the page (nor by the shell plugin's
// listener on the body), becomes a request for a new window, which the client hands to the
// desktop's browser, when the link has the target "_blank", Ctrl or Shift is held, or the link
// leads to another origin. Any other click on a link to another origin is dropped: the
// client's window never shows another site's page.
(function () {
  "use strict";
  const external = /^(https?:\/\/|mailto:|tel:)/i;
  const originOf = (href) => {
    try {
      return new URL(href).origin;
    } catch (e) {
      return location.origin;
    }
  };
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0) return;
    const link = event.target instanceof Element ? event.target.closest("a") : null;
    if (!link || !link.href || /^javascript:/i.test(link.href)) return;
    const foreign = originOf(link.href) !== location.origin;
    const plain = !event.altKey && !event.metaKey;
    if (plain && external.test(link.href) && (link.target === "_blank" || event.ctrlKey || event.shiftKey || foreign)) {
      event.preventDefault();
      window.open(link.href, "_blank");
    } else if (foreign) {
      event.preventDefault();
    }
  });
})();
