// The link handling of the shell and opener plugins, run together in a page-like context:
// which clicks reach the shell's open command and which the web view keeps.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import vm from "node:vm";

const jsDir = join(process.env.TAVRIX_SOURCE_DIR ?? join(import.meta.dirname, "../.."), "framework/js");

class Element {
  constructor(href, target) {
    this.href = href;
    this.target = target;
  }
  closest(selector) {
    return selector === "a" && this.href !== undefined ? this : null;
  }
}

// A page at `origin` with both scripts; click() dispatches as a browser would: the body's
// listeners, then the window's.
function page(origin) {
  const listeners = { body: [], window: [] };
  const seen = { invoked: [] };
  const window = {
    addEventListener: (type, fn) => type === "click" && listeners.window.push(fn),
    __ATRIUM__: { invoke: (name, args) => (seen.invoked.push([name, args]), Promise.resolve(null)) },
  };
  const document = { body: { addEventListener: (type, fn) => type === "click" && listeners.body.push(fn) } };
  const context = vm.createContext({ window, document, location: new URL(origin), URL, Element });
  for (const name of ["links-shell", "links-opener"])
    vm.runInContext(readFileSync(join(jsDir, `${name}.js`), "utf8"), context);
  const click = (target, { button = 0, ...keys } = {}, pageHandles = false) => {
    const event = {
      target, button, altKey: false, metaKey: false, ctrlKey: false, shiftKey: false, ...keys,
      defaultPrevented: pageHandles,
      preventDefault() { this.defaultPrevented = true; },
    };
    for (const fn of [...listeners.body, ...listeners.window]) fn(event);
    return event.defaultPrevented;
  };
  return { click, seen };
}

test("clicks on links that open elsewhere go to the shell's open; the web view keeps the others", () => {
  const blank = (href) => new Element(href, "_blank");
  const same = (href) => new Element(href, "");
  // [what, target, click options, page handled it, handed to the shell]
  const cases = [
    ["_blank web link", blank("https://example.test/a"), {}, false, true],
    ["_blank mail link", blank("mailto:a@example.test"), {}, false, true],
    ["_blank link with Alt (the shell's listener takes it)", blank("https://example.test/a"), { altKey: true }, false, true],
    ["_blank link of another scheme", blank("ftp://example.test/"), {}, false, false],
    ["plain link", same("https://example.test/b"), {}, false, false],
    ["link with Ctrl", same("https://example.test/b"), { ctrlKey: true }, false, true],
    ["phone link with Shift", same("tel:+15551234"), { shiftKey: true }, false, true],
    ["link with Ctrl and Alt", same("https://example.test/b"), { ctrlKey: true, altKey: true }, false, false],
    ["link with Ctrl and the Windows key", same("https://example.test/b"), { ctrlKey: true, metaKey: true }, false, false],
    ["link with Ctrl, middle button", same("https://example.test/b"), { ctrlKey: true, button: 1 }, false, false],
    ["link with Ctrl the page handled", same("https://example.test/b"), { ctrlKey: true }, true, false],
    ["not a link", new Element(undefined, ""), { ctrlKey: true }, false, false],
  ];
  for (const [what, target, keys, handled, shell] of cases) {
    const { click, seen } = page("http://localhost:5173/");
    assert.equal(click(target, keys, handled), handled || shell, what);
    assert.deepEqual(JSON.parse(JSON.stringify(seen.invoked)), shell ? [["plugin:shell|open", { path: target.href }]] : [], what);
  }
});
