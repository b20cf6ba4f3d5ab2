// A command call from a page: its name, its body, the calling page and the one-shot responder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "atrium/Config.h"

namespace atrium {

// The argument body: a parsed JSON value or raw bytes.
using InvokeBody = std::variant<Json, std::vector<std::uint8_t>>;

// The failure a call gets when the last copy of its responder goes unanswered (a task that
// threw, a handler that kept the call and let it go).
inline constexpr const char* kUnansweredCallText = "the call was dropped without an answer";

// Answers a call exactly once, success or failure, from any thread. Later answers are dropped.
// Copies share the one answer; when the last copy goes unanswered, the call fails with
// kUnansweredCallText.
class Responder {
  public:
    using Send = std::function<void(bool ok, Json value)>;
    using SendText = std::function<void(bool ok, std::string json)>;

    explicit Responder(Send send);
    // A responder whose answers travel as JSON text.
    [[nodiscard]] static Responder with_text(SendText send);

    void resolve(const Json& value) const;
    void reject(const Json& value) const;
    // Success with a JSON text written elsewhere (member order kept as written).
    void resolve_json_text(std::string json) const;
    [[nodiscard]] bool answered() const;

  private:
    struct Shared;
    explicit Responder(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

struct Invoke {
    std::string command;
    InvokeBody body;
    std::string window_label;
    std::string webview_label;
    std::string origin;
    Responder responder;
    // The calling document: channels made from this call deliver there. Null when the call
    // does not come from a page.
    std::shared_ptr<platform::PageConnection> page;
};

class AppHandle;

// Gets every call of a name without the "plugin:" prefix on the main thread. Returns false to
// decline the call; the framework then answers "Command {name} not found".
using CommandHandler = std::function<bool(AppHandle& app, Invoke& call)>;

// JSON text of `value`; invalid UTF-8 in strings is replaced rather than refused.
[[nodiscard]] std::string dump_json(const Json& value);

}  // namespace atrium
