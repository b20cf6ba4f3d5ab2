// Page API of the shell plugin: window.__ATRIUM__.shell. Does nothing without the core page API.
(function () {
  "use strict";
  const core = window.__ATRIUM__;
  if (!core || Object.prototype.hasOwnProperty.call(core, "shell")) return;
  const call = (command, args) => core.invoke("plugin:shell|" + command, args || {});
  const isBytes = (m) => ArrayBuffer.isView(m) || Object.prototype.toString.call(m) === "[object ArrayBuffer]";
  const decode = (message) => (isBytes(message) ? JSON.parse(new TextDecoder().decode(message)) : message);

  // A running child process: write to its standard input, or end it.
  class Child {
    constructor(pid) {
      this.pid = pid;
    }
    write(data) {
      const buffer = typeof data === "string" ? data : Array.from(data);
      return call("stdin_write", { pid: this.pid, buffer });
    }
    kill() {
      return call("kill", { cmd: "killChild", pid: this.pid });
    }
  }

  // A program with its arguments, run to completion (execute) or started (spawn). Listeners:
  // "stdout" and "stderr" get each line, "close" gets {code, signal}, "error" the error text.
  class Command {
    constructor(program, args, options) {
      this.program = program;
      this.args = args === undefined ? [] : Array.isArray(args) ? args : [args];
      this.options = options || {};
      this.listeners = { stdout: [], stderr: [], close: [], error: [] };
    }
    static create(program, args, options) {
      return new Command(program, args, options);
    }
    static sidecar(program, args, options) {
      return new Command(program, args, { ...(options || {}), sidecar: true });
    }
    on(event, listener) {
      (this.listeners[event] || (this.listeners[event] = [])).push(listener);
      return this;
    }
    emit(event, payload) {
      for (const listener of this.listeners[event] || []) listener(payload);
    }
    // Resolves to {code, signal, stdout, stderr}.
    execute() {
      return call("execute", { program: this.program, args: this.args, options: this.options });
    }
    spawn() {
      const onEvent = new core.Channel((message) => {
        const event = decode(message) || {};
        const kind = String(event.event || "").toLowerCase();
        if (kind === "terminated") this.emit("close", event.payload);
        else if (kind === "stdout" || kind === "stderr" || kind === "error") this.emit(kind, event.payload);
      });
      return call("spawn", { program: this.program, args: this.args, options: this.options, onEvent }).then(
        (pid) => new Child(pid));
    }
  }

  const shell = {
    Command,
    Child,
    // Opens a path or address with the system's handler.
    open: (path, openWith) => call("open", { path: String(path), with: openWith }),
  };
  Object.defineProperty(core, "shell", { value: Object.freeze(shell), enumerable: true });
})();
