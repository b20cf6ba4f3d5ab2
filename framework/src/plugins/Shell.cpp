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
    ShellPlugin() : CommandGroup("shell", ArgTexts::Detailed) {
        add("open", [](AppHandle&, Invoke&, const Args& args) -> Result<Json> {
            TRY(path, args.text("path"));
            TRY(with, args.optional_text("with"));
            return open_external_address("shell open", path, with).map([] { return Json(); });
        });
    }

    std::vector<std::string> page_scripts() const override { return {scripts::kLinksShellJs}; }
};

}  // namespace

std::unique_ptr<Plugin> shell() {
    return std::make_unique<ShellPlugin>();
}

}  // namespace atrium::plugins
