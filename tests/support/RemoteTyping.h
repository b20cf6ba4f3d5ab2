// Typing by remote control into a web view, for tests and benchmarks: a text in several scripts,
// a page that types a text into its focused input one character per press as fast as the press
// limit admits, and how much of the text a typed result lost. Pure functions; any thread.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Utf8.h"

namespace testing_support {

// 200 characters of Latin with accents, Cyrillic, CJK and emoji (seven above U+FFFF), 125 of
// them different: more than a keyboard has free key codes.
inline constexpr std::string_view kMixedScriptText =
    "Příliš žluťoučký kůň úpěl ďábelské ódy voyez le brick géant que j’examine près du wharf. "
    "Zażółć gęślą jaźń. Съешь же ещё этих мягких французских булок, да выпей чаю! "
    "我能吞下玻璃而不伤身体。いろはにほへと散りぬるを😀🎉🚀🌍🍣🐉💡✨❤☕";

// A page whose input takes the keyboard focus; then it calls "typing_ready". On the event
// "typing://start" with {text, intervalMs, probeMs} it switches remote control on, presses each
// character of the text as a "char" key and releases it, each press as soon as the one before is
// answered, or with intervalMs every that many ms whatever the answers, as a relay would (a
// press the rate limit refuses is sent again 5 ms later), waits for the characters still on
// their way (until none has come for 10 s), switches control off and calls "typing_report" with
// {value: what the input holds, typedMs: from the first press to the last character that came,
// refused: presses sent again, error: the first other error, or "", slowestCallMs: the slowest
// of the cheap calls (remote_control_input_permission) it made every probeMs ms meanwhile when
// probeMs is given, calls: how many}.
inline constexpr const char* kTypingPage =
    R"html(<!doctype html><html><head><meta charset="utf-8"></head><body>
<input id="field" style="width:90%"><script>
const A = window.__ATRIUM__;
const field = document.getElementById("field");
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const limited = "превышен лимит частоты событий удалённого управления";
let lastInput = 0;
field.addEventListener("input", () => { lastInput = performance.now(); });
async function press(key, r) {
  for (;;) {
    try {
      await A.invoke("remote_control_inject_key", { code: "KeyA", pressed: true, key, mode: "char" });
      break;
    } catch (e) {
      if (e !== limited) throw e;
      ++r.refused;
      await sleep(5);
    }
  }
  await A.invoke("remote_control_inject_key", { code: "KeyA", pressed: false });
}
async function type(text, intervalMs, probeMs) {
  const chars = Array.from(text);
  const r = { refused: 0, error: "", slowestCallMs: 0, calls: 0 };
  field.value = "";
  const start = performance.now();
  lastInput = start;
  let probing = probeMs > 0;
  const probe = (async () => {
    while (probing) {
      const sent = performance.now();
      await A.invoke("remote_control_input_permission");
      r.slowestCallMs = Math.max(r.slowestCallMs, performance.now() - sent);
      ++r.calls;
      await sleep(probeMs);
    }
  })();
  try {
    await A.invoke("remote_control_set_enabled", { enabled: true });
    if (intervalMs > 0) {
      const presses = [];
      for (const key of chars) {
        presses.push(press(key, r));
        await sleep(intervalMs);
      }
      await Promise.all(presses);
    } else {
      for (const key of chars) await press(key, r);
    }
  } catch (e) {
    r.error = String(e);
  }
  while (Array.from(field.value).length < chars.length && performance.now() - lastInput < 10000)
    await sleep(20);
  r.typedMs = lastInput - start;
  probing = false;
  await probe.catch((e) => { r.error = r.error || String(e); });
  await A.invoke("remote_control_set_enabled", { enabled: false });
  r.value = field.value;
  await A.invoke("typing_report", r);
}
A.event.listen("typing://start", (e) => { type(e.payload.text, e.payload.intervalMs || 0, e.payload.probeMs || 0); }).then(async () => {
  while (!document.hasFocus() || document.activeElement !== field) {
    field.focus();
    await sleep(50);
  }
  await A.invoke("typing_ready");
});
</script></body></html>)html";

// `n` different CJK ideographs from U+4E00 on, none of them on a keyboard: each takes a free key
// code of its own.
inline std::string distinct_ideographs(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned>(0x4E00 + i);
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// The characters of valid UTF-8 `text`, each as its own UTF-8.
inline std::vector<std::string> utf8_characters(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto n = static_cast<std::size_t>(std::max(1, platform::utf8_sequence(text)));
        out.emplace_back(text.substr(0, n));
        text.remove_prefix(n);
    }
    return out;
}

// The characters of `expected` that `typed` does not hold in order: those outside their
// longest common subsequence.
inline std::size_t characters_lost(std::string_view expected, std::string_view typed) {
    const auto a = utf8_characters(expected), b = utf8_characters(typed);
    std::vector<std::size_t> row(b.size() + 1, 0), next(b.size() + 1, 0);
    for (std::size_t i = a.size(); i-- > 0;) {
        for (std::size_t j = b.size(); j-- > 0;)
            next[j] = a[i] == b[j] ? row[j + 1] + 1 : std::max(row[j], next[j + 1]);
        std::swap(row, next);
    }
    return a.size() - row[0];
}

}  // namespace testing_support
