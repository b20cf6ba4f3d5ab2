// Page API of the updater plugin: window.__ATRIUM__.updater. Does nothing without the core page
// API.
(function () {
  "use strict";
  const core = window.__ATRIUM__;
  if (!core || Object.prototype.hasOwnProperty.call(core, "updater")) return;
  const call = (command, args) => core.invoke("plugin:updater|" + command, args || {});
  const isBytes = (m) => ArrayBuffer.isView(m) || Object.prototype.toString.call(m) === "[object ArrayBuffer]";
  const decode = (message) => (isBytes(message) ? JSON.parse(new TextDecoder().decode(message)) : message);
  const progress = (onEvent) => new core.Channel((message) => onEvent && onEvent(decode(message)));

  // An available update. onEvent gets {event: "Started"|"Progress"|"Finished", data}.
  class Update {
    constructor(metadata) {
      Object.assign(this, metadata);
    }
    download(onEvent, options) {
      return call("download", { rid: this.rid, onEvent: progress(onEvent), ...(options || {}) });
    }
    install() {
      return call("install", { rid: this.rid });
    }
    downloadAndInstall(onEvent, options) {
      return call("download_and_install", { rid: this.rid, onEvent: progress(onEvent), ...(options || {}) });
    }
  }

  const updater = {
    Update,
    // Resolves to an Update, or null when the client is up to date.
    check: (options) => call("check", { ...(options || {}) }).then((metadata) => (metadata ? new Update(metadata) : null)),
  };
  Object.defineProperty(core, "updater", { value: Object.freeze(updater), enumerable: true });
})();
