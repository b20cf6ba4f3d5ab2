// Page API of the process plugin: window.__ATRIUM__.process. Does nothing without the core page
// API.
(function () {
  "use strict";
  const core = window.__ATRIUM__;
  if (!core || Object.prototype.hasOwnProperty.call(core, "process")) return;
  const process = {
    exit: (code) => core.invoke("plugin:process|exit", { code: code === undefined ? 0 : code }),
    relaunch: () => core.invoke("plugin:process|restart", {}),
  };
  Object.defineProperty(core, "process", { value: Object.freeze(process), enumerable: true });
})();
