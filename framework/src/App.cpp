// Running the application: the configured windows, the setup hook, the event loop, and the
// restart that replaces the process.
#include "atrium/App.h"

#include "atrium/AppCore.h"
#include "platform/Process.h"

namespace atrium {

App::App(AppHandle handle) : handle_(std::move(handle)) {}
App::App(App&&) noexcept = default;

App::~App() {
    // Tasks still running may hold the application; let them end before it goes.
    if (auto core = handle_.core(); core && core->runtime) core->runtime->shutdown();
}

Result<int> App::run() {
    auto core = handle_.core();
    if (core->exit_requested()) return core->exit_code();
    Result<void> startup;
    core->loop_running.store(true);
    core->loop->post([&] {
        if (core->exit_requested()) return core->loop->quit();
        auto fail_setup = [&](const Error& e) {
            startup = platform::fail("Failed to setup app: " + e.text);
            core->loop->quit();
        };
        for (const auto& settings : core->context.config.windows) {
            if (!settings.create) continue;
            if (auto w = core->create_window(settings); !w) return fail_setup(w.error());
        }
        if (core->context.assets) core->context.assets->prepare();
        if (core->setup) {
            if (auto r = core->setup(*this); !r) return fail_setup(r.error());
        }
    });
    core->loop->run();
    core->loop_running.store(false);
    if (!startup) return tl::unexpected(startup.error());
    if (core->restart_requested()) {
        auto refused = platform::replace_process(core->launch_executable, core->launch_args);
        return platform::fail("restarting the application failed: " + refused.text);
    }
    return core->exit_code();
}

}  // namespace atrium
