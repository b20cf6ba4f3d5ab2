// The page API, window.__ATRIUM__:
//   invoke(name, args)             a promise of the command's answer; args a plain object, or
//                                  a Uint8Array / ArrayBuffer for a raw-bytes body; a failure
//                                  rejects with the error value;
//   new Channel(onmessage)         passed as a command argument (it serialises to
//                                  "__CHANNEL__:<id>"); onmessage gets each binary message as
//                                  an ArrayBuffer, valid while onmessage runs (copy to keep);
//   event.listen(name, handler)    resolves to a function that stops listening; handler gets
//                                  { event, id, payload };
//   event.emit(name, payload), event.emitTo(label, name, payload).
// Plugin scripts add their APIs to the same object.
(function () {
  "use strict";
  const internals = window.__ATRIUM_INTERNALS__;
  if (!internals || window.__ATRIUM__) return;

  function invoke(name, args) {
    return internals.invoke(name, args);
  }

  class Channel {
    #id;

    constructor(onmessage) {
      this.onmessage = typeof onmessage === "function" ? onmessage : () => {};
      this.#id = internals.registerCallback((data) => this.onmessage(data));
    }

    get id() {
      return this.#id;
    }

    toJSON() {
      return "__CHANNEL__:" + this.#id;
    }
  }

  const event = Object.freeze({
    async listen(name, handler) {
      const handlerId = internals.registerCallback(handler);
      let eventId;
      try {
        eventId = await invoke("plugin:event|listen", { event: name, handler: handlerId });
      } catch (e) {
        internals.unregisterCallback(handlerId);
        throw e;
      }
      return async () => {
        internals.unregisterCallback(handlerId);
        await invoke("plugin:event|unlisten", { event: name, eventId });
      };
    },
    emit(name, payload) {
      return invoke("plugin:event|emit", { event: name, payload });
    },
    emitTo(target, name, payload) {
      return invoke("plugin:event|emit_to", { target, event: name, payload });
    },
  });

  const api = {};
  for (const [key, value] of Object.entries({ invoke, Channel, event })) {
    Object.defineProperty(api, key, { value, enumerable: true, configurable: false, writable: false });
  }
  Object.defineProperty(window, "__ATRIUM__", { value: api, configurable: false, enumerable: false, writable: false });
})();
