// "plugin:app|<command>": what a page may ask of the application itself.
#include <mutex>
#include <set>

#include "atrium/CoreGroups.h"
#include "core/CommandGroup.h"

namespace atrium::core {
namespace {

class AppGroup final : public CommandGroup {
  public:
    AppGroup() : CommandGroup("app") {
        add("version", [](AppHandle& app, Invoke&, const Args&) -> Result<Json> {
            return app.package_info().version.to_string();
        });
        add("name", [](AppHandle& app, Invoke&, const Args&) -> Result<Json> {
            return app.package_info().name;
        });
        add("identifier", [](AppHandle& app, Invoke&, const Args&) -> Result<Json> {
            return app.config().identifier;
        });
        add("atrium_version", [](AppHandle&, Invoke&, const Args&) -> Result<Json> {
            return std::string(kFrameworkVersion);
        });
        // The client runs from its build or install directory, not from a package it could
        // name.
        add("bundle_type", [](AppHandle&, Invoke&, const Args&) -> Result<Json> { return Json(); });
        add("supports_multiple_windows",
            [](AppHandle&, Invoke&, const Args&) -> Result<Json> { return true; });
        // Listeners of application-level events, which only mobile systems raise: kept so that a
        // page can register and remove them, never called on the desktop.
        add("register_listener", [this](AppHandle&, Invoke&, const Args& args) -> Result<Json> {
            TRY(event, args.text("event"));
            TRY(channel, args.channel("handler"));
            std::lock_guard guard(mutex_);
            listeners_.emplace(std::move(event), channel.id());
            return Json();
        });
        add("remove_listener", [this](AppHandle&, Invoke&, const Args& args) -> Result<Json> {
            TRY(event, args.text("event"));
            TRY(channel, args.u64("channelId"));
            std::lock_guard guard(mutex_);
            if (listeners_.erase({event, channel}) == 0)
                return platform::fail("listener of `" + event + "` not found");
            return Json();
        });
    }

  private:
    std::mutex mutex_;  // guards listeners_
    std::set<std::pair<std::string, std::uint64_t>> listeners_;
};

}  // namespace

std::unique_ptr<Plugin> app_group() {
    return std::make_unique<AppGroup>();
}

}  // namespace atrium::core
