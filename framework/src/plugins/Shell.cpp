// "shell": opens web, mail and phone addresses with the desktop's default handler, and its
// page script hands a click on such a link with the target "_blank" to that command instead
// of the web view. The address never reaches a shell.
#include "atrium/Plugins.h"
#include "atrium/Scripts.h"
#include "core/CommandGroup.h"
#include "plugins/ExternalAddress.h"

namespace atrium::plugins {
namespace {

class ShellPlugin final : public core::CommandGroup {
  public:
    ShellPlugin() : CommandGroup("shell", ArgTexts::Detailed) {}

    // The arguments are read at once; the address opens on the blocking pool, which answers.
    bool handle_command(AppHandle& app, std::string_view command, Invoke& call) override {
        if (command != "open") return false;
        const Args args(app, call, command, ArgTexts::Detailed);
        auto path = args.text("path");
        auto with = args.optional_text("with");
        if (!path || !with) {
            call.responder.reject(!path ? path.error().text : with.error().text);
            return true;
        }
        open_off_main_thread(app, call, [path = *path, with = *with] {
            return open_external_address("shell open", path, with);
        });
        return true;
    }

    std::vector<std::string> page_scripts() const override { return {scripts::kLinksShellJs}; }
};

}  // namespace

std::unique_ptr<Plugin> shell() {
    return std::make_unique<ShellPlugin>();
}

}  // namespace atrium::plugins
