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
    OpenerPlugin() : CommandGroup("opener", ArgTexts::Detailed) {}

    // The arguments are read at once; the address or path opens on the blocking pool, which
    // answers.
    bool handle_command(AppHandle& app, std::string_view command, Invoke& call) override {
        if (command != "open_url" && command != "open_path") return false;
        const Args args(app, call, command, ArgTexts::Detailed);
        auto open = command == "open_url" ? open_url(args) : open_path(args);
        if (!open)
            call.responder.reject(open.error().text);
        else
            open_off_main_thread(app, call, std::move(*open));
        return true;
    }

  private:
    using Open = std::function<Result<void>()>;

    static Result<Open> open_url(const Args& args) {
        TRY(url, args.text("url"));
        TRY(with, args.optional_text("with"));
        return Open([url, with] { return open_external_address("open_url", url, with); });
    }

    static Result<Open> open_path(const Args& args) {
        TRY(path, args.text("path"));
        TRY(with, args.optional_text("with"));
        if (with) return platform::fail("open_path: opening with a named program is not allowed");
        if (!path.starts_with('/')) return platform::fail("open_path: the path must be absolute");
        return Open([path] { return platform::open_with_default_handler(path); });
    }

  public:
    std::vector<std::string> page_scripts() const override { return {scripts::kLinksOpenerJs}; }
};

}  // namespace

std::unique_ptr<Plugin> opener() {
    return std::make_unique<OpenerPlugin>();
}

}  // namespace atrium::plugins
