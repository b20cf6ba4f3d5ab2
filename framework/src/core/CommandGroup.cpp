#include "core/CommandGroup.h"

namespace atrium::core {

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
