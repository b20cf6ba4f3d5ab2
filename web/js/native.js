// The page's way to the client: commands, events and binary channels through the page API
// (window.__ATRIUM__). Every call answers a promise; when the page runs outside the client, or
// a command is not built yet, the promise rejects with a text that the views show as it is.

const unavailable = "Клиент недоступен: страница открыта не в Tavrix";

export function api() {
  return window.__ATRIUM__;
}

export function available() {
  return Boolean(api() && typeof api().invoke === "function");
}

// The error value of a failed call as text.
export function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

export function call(command, args = {}) {
  if (!available()) return Promise.reject(unavailable);
  try {
    return Promise.resolve(api().invoke(command, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

// Calls handler(payload) for each event `name`; resolves to a function that stops listening.
export function listen(name, handler) {
  const events = api() && api().event;
  if (!events || typeof events.listen !== "function") return Promise.reject(unavailable);
  const payloadOf = (event) => (event && typeof event === "object" && "payload" in event ? event.payload : event);
  return Promise.resolve(events.listen(name, (event) => handler(payloadOf(event))));
}

export function emit(name, payload) {
  const events = api() && api().event;
  if (!events || typeof events.emit !== "function") return Promise.reject(unavailable);
  return Promise.resolve(events.emit(name, payload));
}

// A channel argument whose binary messages (ArrayBuffer) go to onmessage.
export function channel(onmessage) {
  if (!available() || typeof api().Channel !== "function") throw unavailable;
  return new (api().Channel)(onmessage);
}
