// The framework's own page script: the internal bridge that the page API builds on.
// Placeholder until the page-to-native transport lands.
(function () {
  if (window.__ATRIUM_INTERNALS__) return;
  Object.defineProperty(window, "__ATRIUM_INTERNALS__", { value: {}, configurable: false });
})();
