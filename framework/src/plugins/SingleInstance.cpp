/*
 * Keeps one client per configuration identifier: initialize claims the instance, passing this
 * process's command line and working folder; a start that cannot claim it exits with code 0, while
 * the holder keeps the claim until exit and gets each message's arguments and folder through the
 * callback on the main thread.
 */
#include "platform/SingleInstance.h"
#include "atrium/AppCore.h"
#include "atrium/Plugins.h"
#include "platform/Process.h"

namespace atrium::plugins {
namespace {

class SingleInstancePlugin final : public Plugin {
  public:
    explicit SingleInstancePlugin(SecondInstanceCallback callback)
        : callback_(std::move(callback)) {}

    std::string name() const override { return "single-instance"; }

    Result<void> initialize(AppHandle& app, const Json&) override {
        platform::InstanceMessage own{platform::command_line(), platform::current_dir()};
        // The listener holds the core only weakly so it does not keep the app alive; a message
        // arriving after the core is gone is dropped.
        std::weak_ptr<AppCore> weak = app.core();
        auto callback = callback_;
        auto claim = platform::claim_single_instance(
            app.config().identifier, own, [weak, callback](platform::InstanceMessage message) {
                auto core = weak.lock();
                if (!core || !callback) return;
                // The core is held strongly until the callback has run on the main thread.
                AppHandle(core).run_on_main_thread(
                    [core, callback, message = std::move(message)]() mutable {
                        AppHandle handle(core);
                        callback(handle, std::move(message.args), std::move(message.cwd));
                    });
            });
        if (!claim) return tl::unexpected(claim.error());
        if (!claim->primary) {
            app.exit(0);
            return {};
        }
        claim_ = std::move(claim->primary);
        return {};
    }

    // Whatever ends the client, a start from now on is a first one (a restart among them).
    void on_exit(AppHandle&) override { claim_.reset(); }

  private:
    SecondInstanceCallback callback_;
    std::unique_ptr<platform::SingleInstance> claim_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance(SecondInstanceCallback on_second_instance) {
    return std::make_unique<SingleInstancePlugin>(std::move(on_second_instance));
}

}  // namespace atrium::plugins
