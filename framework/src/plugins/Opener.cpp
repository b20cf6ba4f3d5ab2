// "opener": opens addresses and files with the desktop's default handler, and keeps foreign
// pages out of the client's windows. A page's request for a new window (a link with a target
// of its own, window.open) never opens one: a web, mail or phone address goes to the desktop's
// handler and anything else is dropped. Its page script (links-opener.js) turns link clicks
// into such requests or drops them.
#include "atrium/Log.h"
#include "atrium/Plugins.h"
#include "atrium/Scripts.h"
#include "core/CommandGroup.h"
#include "platform/DesktopOpen.h"
#include "plugins/ExternalAddress.h"

namespace atrium::plugins {
namespace {

constexpr std::string_view kLogTarget = "atrium::plugins::opener";

void open_external(const std::string& address) {
    if (!is_external_address(address)) {
        log::info(kLogTarget, "a page asked for a new window; dropped: " + address);
        return;
    }
    if (auto opened = platform::open_with_default_handler(address); !opened)
        log::warn(kLogTarget, opened.error().text);
}

class OpenerPlugin final : public core::CommandGroup {
  public:
    OpenerPlugin() : CommandGroup("opener", ArgTexts::Detailed) {
        add("open_url", [](AppHandle&, Invoke&, const Args& args) -> Result<Json> {
            TRY(url, args.text("url"));
            TRY(with, args.optional_text("with"));
            if (with)
                return platform::fail("open_url: opening with a named program is not allowed");
            if (!is_external_address(url))
                return platform::fail(
                    "open_url: only http, https, mailto and tel addresses can be opened");
            if (auto opened = platform::open_with_default_handler(url); !opened)
                return tl::unexpected(opened.error());
            return Json();
        });
        add("open_path", [](AppHandle&, Invoke&, const Args& args) -> Result<Json> {
            TRY(path, args.text("path"));
            TRY(with, args.optional_text("with"));
            if (with)
                return platform::fail("open_path: opening with a named program is not allowed");
            if (!path.starts_with('/'))
                return platform::fail("open_path: the path must be absolute");
            if (auto opened = platform::open_with_default_handler(path); !opened)
                return tl::unexpected(opened.error());
            return Json();
        });
    }

    std::vector<std::string> page_scripts() const override { return {scripts::kLinksOpenerJs}; }

    void on_window_created(AppHandle&, Window& window) override {
        if (auto* native = window.native_for_main_thread())
            native->set_new_window_handler(open_external);
    }
};

}  // namespace

std::unique_ptr<Plugin> opener() {
    return std::make_unique<OpenerPlugin>();
}

}  // namespace atrium::plugins
