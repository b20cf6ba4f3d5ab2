/*
 * Resolves the window a command targets, and dispatches a named command to its handler. The
 * handler's Result becomes a resolved or rejected answer on the call's responder. handle_command
 * returns false only when this group has no command of that name.
 */
#include "core/CommandGroup.h"

namespace atrium::core {

Result<std::shared_ptr<Window>> window_arg(AppHandle& app, const Args& args, std::string_view key,
                                           const std::string& fallback,
                                           std::string_view not_found) {
    TRY(label, args.optional_text(key));
    auto window = app.get_webview_window(label.value_or(fallback));
    if (!window) return platform::fail(std::string(not_found));
    return window;
}

bool CommandGroup::handle_command(AppHandle& app, std::string_view command, Invoke& call) {
    auto it = commands_.find(command);
    if (it == commands_.end()) return false;
    Args args(app, call, command, texts_);
    auto answer = it->second(app, call, args);
    if (answer)
        call.responder.resolve(std::move(*answer));
    else
        call.responder.reject(answer.error().text);
    return true;
}

}  // namespace atrium::core
