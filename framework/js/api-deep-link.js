// Page API of the deep-link plugin: window.__ATRIUM__.deepLink. Does nothing without the core
// page API.
(function () {
  "use strict";
  const core = window.__ATRIUM__;
  if (!core || Object.prototype.hasOwnProperty.call(core, "deepLink")) return;
  const call = (command, args) => core.invoke("plugin:deep-link|" + command, args || {});

  const deepLink = {
    // The links the client was opened with, or null.
    getCurrent: () => call("get_current"),
    isRegistered: (protocol) => call("is_registered", { protocol }),
    register: (protocol) => call("register", { protocol }),
    unregister: (protocol) => call("unregister", { protocol }),
    // Calls handler(urls) for every link opened while the page runs; resolves to a function
    // that stops listening.
    onOpenUrl(handler) {
      if (!core.event || typeof core.event.listen !== "function") {
        return Promise.reject(new Error("events are not available"));
      }
      return core.event.listen("deep-link://new-url", (event) =>
        handler(event && typeof event === "object" && "payload" in event ? event.payload : event));
    },
  };
  Object.defineProperty(core, "deepLink", { value: Object.freeze(deepLink), enumerable: true });
})();
