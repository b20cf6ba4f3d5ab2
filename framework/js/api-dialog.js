// Page API of the dialog plugin: window.__ATRIUM__.dialog. Does nothing without the core page
// API.
(function () {
  "use strict";
  const core = window.__ATRIUM__;
  if (!core || Object.prototype.hasOwnProperty.call(core, "dialog")) return;
  const call = (command, args) => core.invoke("plugin:dialog|" + command, args || {});
  const asOptions = (options) => (typeof options === "string" ? { title: options } : options || {});
  const message = (text, options, buttons) => {
    const o = asOptions(options);
    return call("message", {
      message: String(text),
      title: o.title,
      kind: o.kind,
      buttons: buttons || o.buttons,
      okLabel: o.okLabel,
      cancelLabel: o.cancelLabel,
    });
  };

  const dialog = {
    // Chooses files or folders; resolves to the chosen path(s) or null.
    open: (options) => call("open", { options: options || {} }),
    // Chooses where to save; resolves to the path or null.
    save: (options) => call("save", { options: options || {} }),
    message: (text, options) => message(text, options, "Ok"),
    // Yes/no and OK/cancel questions; resolve to true for yes and OK.
    ask: (text, options) => message(text, options, "YesNo").then((answer) => answer === true || answer === "Yes"),
    confirm: (text, options) => message(text, options, "OkCancel").then((answer) => answer === true || answer === "Ok"),
  };
  Object.defineProperty(core, "dialog", { value: Object.freeze(dialog), enumerable: true });
})();
