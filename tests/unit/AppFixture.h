// Runs an application on the fake desktop for a test: the setup hook under test, then the
// test's body on the main thread, then the exit. After the run it waits until everything
// that held the application (the detached start-up threads among them) has let go of it,
// so that nothing of one test reaches into the next.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "atrium/App.h"
#include "atrium/AppCore.h"

namespace test_support {

// The exit code run_app answers when nothing asked the application to exit.
inline constexpr int kStillRunning = -1;

// A 2x2 icon whose pixels are all different.
inline atrium::RgbaImage small_icon() {
    atrium::RgbaImage icon;
    icon.width = icon.height = 2;
    for (std::uint8_t i = 0; i < 16; ++i) icon.rgba.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    return icon;
}

// A context with the window "main" and, unless told otherwise, a default window icon.
inline atrium::AppContext fake_context(bool with_icon = true) {
    atrium::AppContext context;
    context.config.identifier = "test.app";
    atrium::WindowSettings main;
    main.title = "Main";
    context.config.windows.push_back(main);
    if (with_icon) context.default_window_icon = small_icon();
    return context;
}

template <typename F>
bool wait_until(F condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Builds an application from `context` with `plugins`, runs `setup` as its setup hook and then
// `body` on the main thread. Answers the exit code (kStillRunning when neither asked to exit) or
// the fatal start-up error.
inline atrium::Result<int> run_app(atrium::AppContext context, atrium::SetupHook setup,
                                   std::function<void(atrium::AppHandle&)> body = {},
                                   std::vector<std::unique_ptr<atrium::Plugin>> plugins = {}) {
    std::weak_ptr<atrium::AppCore> core;
    atrium::Result<int> code = kStillRunning;
    {
        atrium::Builder builder;
        for (auto& plugin : plugins) builder.plugin(std::move(plugin));
        builder.setup([&](atrium::App& app) -> atrium::Result<void> {
            if (auto r = setup(app); !r) return r;
            app.handle().core()->loop->post([&, handle = app.handle()]() mutable {
                if (body) body(handle);
                handle.exit(kStillRunning);
            });
            return {};
        });
        auto app = builder.build(std::move(context));
        if (!app) return tl::unexpected(app.error());
        core = app->handle().core();
        code = app->run();
    }
    EXPECT_TRUE(wait_until([&] { return core.expired(); }))
        << "the application was kept alive after its run";
    return code;
}

}  // namespace test_support
