// The plugin page scripts, each run in a fresh page-like context with a recording core object.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import vm from "node:vm";

const jsDir = join(process.env.TAVRIX_SOURCE_DIR ?? join(import.meta.dirname, "../.."), "framework/js");

const plugins = [
  ["deep-link", "deepLink"],
  ["dialog", "dialog"],
  ["global-shortcut", "globalShortcut"],
  ["log", "log"],
  ["notification", "notification"],
  ["opener", "opener"],
  ["process", "process"],
  ["shell", "shell"],
  ["updater", "updater"],
  ["window-state", "windowState"],
];

// Runs the scripts of `names` in a new context; answers the context's window and the calls
// that reached the core object's invoke.
function page(names, { withCore = true, answer = () => null } = {}) {
  const calls = [];
  const window = {};
  if (withCore) {
    class Channel {
      constructor(onmessage) {
        this.onmessage = onmessage;
      }
    }
    window.__ATRIUM__ = {
      invoke: (name, args) => {
        calls.push({ name, args });
        return Promise.resolve(answer(name, args));
      },
      Channel,
      event: { listen: (name, handler) => Promise.resolve(() => calls.push({ unlisten: name, handler })) },
    };
  }
  const context = vm.createContext({ window, TextDecoder });
  for (const name of names) vm.runInContext(readFileSync(join(jsDir, `api-${name}.js`), "utf8"), context);
  return { window, calls };
}

test("each plugin script adds its API as a read-only property", () => {
  const { window } = page(plugins.map(([name]) => name));
  for (const [, property] of plugins) {
    const descriptor = Object.getOwnPropertyDescriptor(window.__ATRIUM__, property);
    assert.ok(descriptor, property);
    assert.equal(descriptor.writable, false, property);
    assert.equal(descriptor.configurable, false, property);
    assert.ok(Object.isFrozen(descriptor.value), property);
    assert.throws(() => {
      window.__ATRIUM__[property] = "replaced";
    }, TypeError);
  }
});

test("without the core object the scripts do nothing", () => {
  const { window } = page(plugins.map(([name]) => name), { withCore: false });
  assert.deepEqual(Object.keys(window), []);
});

test("functions invoke their plugin's commands by plugin:<name>|<command>", async () => {
  const { window, calls } = page(plugins.map(([name]) => name), {
    answer: (name) => (name === "plugin:updater|check" ? { rid: 7, version: "0.1.25" } : name === "plugin:shell|spawn" ? 42 : true),
  });
  const api = window.__ATRIUM__;
  await api.deepLink.getCurrent();
  await api.dialog.open({ multiple: true });
  assert.equal(await api.dialog.ask("Продолжить?", "Tavrix"), true);
  await api.globalShortcut.register("Ctrl+Shift+M", () => {});
  await api.log.warn("careful");
  await api.notification.sendNotification("Запись началась");
  await api.opener.revealItemInDir("/home/u/Videos/a.mp4");
  await api.process.relaunch();
  const child = await api.shell.Command.create("ls", ["-l"]).spawn();
  await child.kill();
  const update = await api.updater.check();
  await update.downloadAndInstall(() => {});
  await api.windowState.saveWindowState();

  assert.deepEqual(
    calls.map((c) => c.name),
    [
      "plugin:deep-link|get_current",
      "plugin:dialog|open",
      "plugin:dialog|message",
      "plugin:global-shortcut|register",
      "plugin:log|log",
      "plugin:notification|notify",
      "plugin:opener|reveal_item_in_dir",
      "plugin:process|restart",
      "plugin:shell|spawn",
      "plugin:shell|kill",
      "plugin:updater|check",
      "plugin:updater|download_and_install",
      "plugin:window-state|save_window_state",
    ],
  );
  const raw = (name) => calls.find((c) => c.name === name).args;
  const args = (name) => JSON.parse(JSON.stringify(raw(name)));
  assert.deepEqual(args("plugin:dialog|open"), { options: { multiple: true } });
  assert.equal(args("plugin:dialog|message").buttons, "YesNo");
  assert.deepEqual(args("plugin:global-shortcut|register").shortcuts, ["Ctrl+Shift+M"]);
  assert.ok(raw("plugin:global-shortcut|register").handler instanceof api.Channel);
  assert.equal(args("plugin:log|log").level, 4);
  assert.deepEqual(args("plugin:notification|notify"), { options: { title: "Запись началась" } });
  assert.deepEqual(args("plugin:opener|reveal_item_in_dir"), { paths: ["/home/u/Videos/a.mp4"] });
  assert.deepEqual(args("plugin:shell|kill"), { cmd: "killChild", pid: 42 });
  assert.equal(args("plugin:updater|download_and_install").rid, 7);
  assert.deepEqual(args("plugin:window-state|save_window_state"), { flags: 63 });
});

test("channel messages that arrive as bytes are read as JSON", () => {
  const { window, calls } = page(["updater"], { answer: () => ({ rid: 1 }) });
  const seen = [];
  return window.__ATRIUM__.updater
    .check()
    .then((update) => update.download((event) => seen.push(event)))
    .then(() => {
      const channel = calls[1].args.onEvent;
      channel.onmessage(new TextEncoder().encode('{"event":"Progress","data":{"chunkLength":5}}').buffer);
      assert.deepEqual(JSON.parse(JSON.stringify(seen)), [{ event: "Progress", data: { chunkLength: 5 } }]);
    });
});

test("a script run twice keeps the first API", () => {
  const { window } = page(["dialog", "dialog"]);
  assert.equal(typeof window.__ATRIUM__.dialog.open, "function");
});
