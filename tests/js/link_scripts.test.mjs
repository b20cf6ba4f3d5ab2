// The link handling of the shell and opener plugins, run together in a page-like context:
// which clicks reach the shell's open command, which become a new-window request (that the
// client hands to the desktop's browser), and which the web view keeps.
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
  const seen = { invoked: [], opened: [] };
  const window = {
    addEventListener: (type, fn) => type === "click" && listeners.window.push(fn),
    open: (url, target) => seen.opened.push([url, target]),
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

test("clicks on links go to the shell, to a new-window request, or stay with the web view", () => {
  const blank = (href) => new Element(href, "_blank");
  const same = (href) => new Element(href, "");
  // [what, target, click options, page handled it, shell opens, new-window request, web view kept out]
  const cases = [
    ["_blank web link", blank("https://example.test/a"), {}, false, true, false, true],
    ["_blank mail link", blank("mailto:a@example.test"), {}, false, true, false, true],
    ["_blank link of another scheme", blank("ftp://example.test/"), {}, false, false, false, true],
    ["link to another origin", same("https://example.test/b"), {}, false, false, true, true],
    ["link of another scheme", same("file:///etc/passwd"), {}, false, false, false, true],
    ["same-origin link", same("http://localhost:5173/room"), {}, false, false, false, false],
    ["same-origin link with Ctrl", same("http://localhost:5173/room"), { ctrlKey: true }, false, false, true, true],
    ["same-origin link with Shift", same("http://localhost:5173/room"), { shiftKey: true }, false, false, true, true],
    ["same-origin _blank link with Alt", blank("http://localhost:5173/room"), { altKey: true }, false, true, false, true],
    ["foreign link with Alt", same("https://example.test/b"), { altKey: true }, false, false, false, true],
    ["foreign link with the Windows key", same("https://example.test/b"), { metaKey: true }, false, false, false, true],
    ["foreign link, middle button", same("https://example.test/b"), { button: 1 }, false, false, false, false],
    ["foreign link the page handled", same("https://example.test/b"), {}, true, false, false, true],
    ["script link", same("javascript:void(0)"), {}, false, false, false, false],
    ["not a link", new Element(undefined, ""), {}, false, false, false, false],
  ];
  for (const [what, target, keys, handled, shell, opened, prevented] of cases) {
    const { click, seen } = page("http://localhost:5173/");
    assert.equal(click(target, keys, handled), prevented, what);
    assert.deepEqual(JSON.parse(JSON.stringify(seen.invoked)), shell ? [["plugin:shell|open", { path: target.href }]] : [], what);
    assert.deepEqual(seen.opened, opened ? [[target.href, "_blank"]] : [], what);
  }
});
