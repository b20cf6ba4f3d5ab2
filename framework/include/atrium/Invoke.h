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

// Answers a call exactly once, success or failure, from any thread. Later answers are dropped.
class Responder {
public:
    using Send = std::function<void(bool ok, Json value)>;
    explicit Responder(Send send);

    void resolve(Json value) const;
    void reject(Json value) const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

struct Invoke {
    std::string command;
    InvokeBody body;
    std::string window_label;
    std::string webview_label;
    std::string origin;
    Responder responder;
};

class AppHandle;

// Gets every call of a name without the "plugin:" prefix on the main thread. Returns false to
// decline the call; the framework then answers "Command {name} not found".
using CommandHandler = std::function<bool(AppHandle& app, Invoke& call)>;

}  // namespace atrium
