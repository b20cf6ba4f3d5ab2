// Page API of the window-state plugin: window.__ATRIUM__.windowState. Does nothing without the
// core page API.
(function () {
  "use strict";
  const core = window.__ATRIUM__;
  if (!core || Object.prototype.hasOwnProperty.call(core, "windowState")) return;
  const call = (command, args) => core.invoke("plugin:window-state|" + command, args || {});
  const StateFlags = Object.freeze({
    SIZE: 1,
    POSITION: 2,
    MAXIMIZED: 4,
    VISIBLE: 8,
    DECORATIONS: 16,
    FULLSCREEN: 32,
    ALL: 63,
  });
  const flagsOf = (flags) => (flags === undefined ? StateFlags.ALL : flags);

  const windowState = {
    StateFlags,
    // Saves the state of every window now.
    saveWindowState: (flags) => call("save_window_state", { flags: flagsOf(flags) }),
    // Puts the window `label` back where its saved state says.
    restoreState: (label, flags) => call("restore_state", { label: String(label), flags: flagsOf(flags) }),
    // The name of the file the states are kept in.
    filename: () => call("filename"),
  };
  Object.defineProperty(core, "windowState", { value: Object.freeze(windowState), enumerable: true });
})();
