// "deep-link": answers the links of the declared schemes that the client was started with. A
// desktop entry that declares x-scheme-handler/<scheme> hands a clicked link to a new start
// as an argument; a second start's arguments stay with the single-instance hand-over and never
// reach this plugin.
#include <algorithm>
#include <cctype>

#include "atrium/Plugins.h"
#include "platform/Process.h"

namespace atrium::plugins {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The schemes of the block: "schemes" at its top (the client's form) or under "desktop".
std::vector<std::string> declared_schemes(const Json& block) {
    std::vector<std::string> schemes;
    auto add_from = [&](const Json& list) {
        if (!list.is_array()) return;
        for (const auto& s : list)
            if (s.is_string()) schemes.push_back(lower(s.get<std::string>()));
    };
    if (!block.is_object()) return schemes;
    if (auto it = block.find("schemes"); it != block.end()) add_from(*it);
    if (auto desktop = block.find("desktop"); desktop != block.end() && desktop->is_object())
        if (auto it = desktop->find("schemes"); it != desktop->end()) add_from(*it);
    return schemes;
}

class DeepLinkPlugin final : public Plugin {
  public:
    std::string name() const override { return "deep-link"; }

    Result<void> initialize(AppHandle&, const Json& block) override {
        const auto schemes = declared_schemes(block);
        const auto args = platform::command_line();
        for (std::size_t i = 1; i < args.size(); ++i) {
            const auto& arg = args[i];
            auto colon = arg.find(':');
            if (colon == std::string::npos || colon == 0) continue;
            if (std::find(schemes.begin(), schemes.end(), lower(arg.substr(0, colon))) !=
                schemes.end())
                links_.push_back(arg);
        }
        return {};
    }

    bool handle_command(AppHandle&, std::string_view command, Invoke& call) override {
        if (command != "get_current") return false;
        call.responder.resolve(links_.empty() ? Json() : Json(links_));
        return true;
    }

  private:
    std::vector<std::string> links_;
};

}  // namespace

std::unique_ptr<Plugin> deep_link() {
    return std::make_unique<DeepLinkPlugin>();
}

}  // namespace atrium::plugins
