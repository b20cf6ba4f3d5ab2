// "opener": opens web, mail and phone addresses, and files, with the desktop's default
// handler. Its page script (links-opener.js) hands the links that a user asks to open
// elsewhere (target "_blank", Ctrl or Shift held) to the desktop; the framework's content
// boundary keeps every other foreign page out of the client's windows.
#include "atrium/Plugins.h"
#include "atrium/Scripts.h"
#include "core/CommandGroup.h"
#include "platform/DesktopOpen.h"
#include "plugins/ExternalAddress.h"

namespace atrium::plugins {
namespace {

class OpenerPlugin final : public core::CommandGroup {
  public:
    OpenerPlugin() : CommandGroup("opener", ArgTexts::Detailed) {
        add("open_url", [](AppHandle&, Invoke&, const Args& args) -> Result<Json> {
            TRY(url, args.text("url"));
            TRY(with, args.optional_text("with"));
            return open_external_address("open_url", url, with).map([] { return Json(); });
        });
        add("open_path", [](AppHandle&, Invoke&, const Args& args) -> Result<Json> {
            TRY(path, args.text("path"));
            TRY(with, args.optional_text("with"));
            if (with)
                return platform::fail("open_path: opening with a named program is not allowed");
            if (!path.starts_with('/'))
                return platform::fail("open_path: the path must be absolute");
            return platform::open_with_default_handler(path).map([] { return Json(); });
        });
    }

    std::vector<std::string> page_scripts() const override { return {scripts::kLinksOpenerJs}; }
};

}  // namespace

std::unique_ptr<Plugin> opener() {
    return std::make_unique<OpenerPlugin>();
}

}  // namespace atrium::plugins
