// Page API of the log plugin: window.__ATRIUM__.log. Does nothing without the core page API.
(function () {
  "use strict";
  const core = window.__ATRIUM__;
  if (!core || Object.prototype.hasOwnProperty.call(core, "log")) return;
  const Level = Object.freeze({ Trace: 1, Debug: 2, Info: 3, Warn: 4, Error: 5 });

  // The caller's place, taken from the stack: the first frame outside this script.
  const callerLocation = () => {
    const frames = String(new Error().stack || "").split("\n").slice(3);
    return frames.length ? frames[0].trim() : undefined;
  };

  const write = (level, message, options) => {
    const o = options || {};
    return core.invoke("plugin:log|log", {
      level,
      message: String(message),
      location: callerLocation(),
      file: o.file,
      line: o.line,
      keyValues: o.keyValues,
    });
  };

  const log = {
    Level,
    trace: (message, options) => write(Level.Trace, message, options),
    debug: (message, options) => write(Level.Debug, message, options),
    info: (message, options) => write(Level.Info, message, options),
    warn: (message, options) => write(Level.Warn, message, options),
    error: (message, options) => write(Level.Error, message, options),
  };
  Object.defineProperty(core, "log", { value: Object.freeze(log), enumerable: true });
})();
