// The framework's own page script, first in every document of the main frame: the bridge
// between the page API and the client. It takes over the hooks that the client's web-process
// extension placed into the document (__ATRIUM_EXT__) and offers, as
// window.__ATRIUM_INTERNALS__:
//   invoke(cmd, args)          a promise of the answer: args a plain value (sent as JSON), or an
//                              ArrayBuffer / typed array (sent as raw bytes); a failure rejects
//                              with the error value;
//   registerCallback(fn) / unregisterCallback(id) / runCallback(id, data)
//                              the page's handlers by id: channels deliver to them (an
//                              ArrayBuffer per message) and so do event listeners.
(function () {
  "use strict";
  if (window.__ATRIUM_INTERNALS__) return;
  const ext = window.__ATRIUM_EXT__;
  try {
    delete window.__ATRIUM_EXT__;
  } catch (e) {
    // not configurable: left in place
  }

  const callbacks = new Map();
  let nextCallback = 1;

  function report(error) {
    setTimeout(() => {
      throw error;
    }, 0);
  }

  function registerCallback(fn) {
    const id = nextCallback++;
    callbacks.set(id, fn);
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function runCallback(id, data) {
    const fn = callbacks.get(id);
    if (!fn) return false;
    try {
      fn(data);
    } catch (e) {
      report(e);
    }
    return true;
  }

  function copyBytes(args) {
    if (args instanceof ArrayBuffer) return new Uint8Array(args.slice(0));
    return new Uint8Array(args.buffer.slice(args.byteOffset, args.byteOffset + args.byteLength));
  }

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      if (!ext) {
        reject("the client's page bridge is not available in this page");
        return;
      }
      let body;
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        // A copy: the page keeps its own buffer free to transfer or detach.
        body = copyBytes(args);
      } else {
        try {
          body = JSON.stringify(args === undefined ? {} : args);
        } catch (e) {
          reject(String(e));
          return;
        }
        if (body === undefined) body = "null";
      }
      ext.invoke(String(cmd), body, (ok, text) => {
        let value;
        try {
          value = JSON.parse(text);
        } catch (e) {
          value = text;
        }
        (ok ? resolve : reject)(value);
      });
    });
  }

  // What the client sends: kind 1 a channel message (an ArrayBuffer, valid while the
  // channel's handler runs: a handler that keeps it copies it), kind 2 a text for the bridge.
  function receive(kind, channel, data) {
    if (kind === 1) {
      runCallback(channel, data);
      return;
    }
    let message;
    try {
      message = JSON.parse(data);
    } catch (e) {
      return;
    }
    if (message && message.kind === "event" && Array.isArray(message.listeners)) {
      for (const [handler, id] of message.listeners) {
        runCallback(handler, { event: message.event, id, payload: message.payload });
      }
    }
  }

  if (ext) ext.setReceiver(receive);

  Object.defineProperty(window, "__ATRIUM_INTERNALS__", {
    value: Object.freeze({ invoke, registerCallback, unregisterCallback, runCallback }),
    configurable: false,
    enumerable: false,
    writable: false,
  });
})();
