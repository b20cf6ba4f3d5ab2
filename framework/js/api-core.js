// The page API: window.__ATRIUM__ (invoke, Channel, event). Placeholder until the
// page-to-native transport lands.
(function () {
  if (window.__ATRIUM__) return;
  Object.defineProperty(window, "__ATRIUM__", { value: {}, configurable: false });
})();
