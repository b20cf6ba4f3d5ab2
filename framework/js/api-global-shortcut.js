// Page API of the global-shortcut plugin: window.__ATRIUM__.globalShortcut. Does nothing without
// the core page API.
(function () {
  "use strict";
  const core = window.__ATRIUM__;
  if (!core || Object.prototype.hasOwnProperty.call(core, "globalShortcut")) return;
  const call = (command, args) => core.invoke("plugin:global-shortcut|" + command, args || {});
  const list = (shortcuts) => (Array.isArray(shortcuts) ? shortcuts : [shortcuts]);
  const isBytes = (m) => ArrayBuffer.isView(m) || Object.prototype.toString.call(m) === "[object ArrayBuffer]";
  const decode = (message) => (isBytes(message) ? JSON.parse(new TextDecoder().decode(message)) : message);
  const channel = (handler) => new core.Channel((message) => handler(decode(message)));

  const globalShortcut = {
    // handler({shortcut, id, state}) runs when one of the shortcuts is pressed or released.
    register: (shortcuts, handler) => call("register", { shortcuts: list(shortcuts), handler: channel(handler) }),
    registerAll: (shortcuts, handler) =>
      call("register_all", { shortcuts: list(shortcuts), handler: channel(handler) }),
    isRegistered: (shortcut) => call("is_registered", { shortcut }),
    unregister: (shortcuts) => call("unregister", { shortcuts: list(shortcuts) }),
    unregisterAll: () => call("unregister_all"),
  };
  Object.defineProperty(core, "globalShortcut", { value: Object.freeze(globalShortcut), enumerable: true });
})();
