// Page API of the opener plugin: window.__ATRIUM__.opener. Does nothing without the core page
// API.
(function () {
  "use strict";
  const core = window.__ATRIUM__;
  if (!core || Object.prototype.hasOwnProperty.call(core, "opener")) return;
  const call = (command, args) => core.invoke("plugin:opener|" + command, args || {});

  const opener = {
    // Opens an address with the system's handler, or with the program named by openWith.
    openUrl: (url, openWith) => call("open_url", { url: String(url), with: openWith }),
    openPath: (path, openWith) => call("open_path", { path: String(path), with: openWith }),
    // Shows the item in the file manager, selected.
    revealItemInDir: (path) => call("reveal_item_in_dir", { paths: Array.isArray(path) ? path : [path] }),
  };
  Object.defineProperty(core, "opener", { value: Object.freeze(opener), enumerable: true });
})();
