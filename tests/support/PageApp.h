// An in-process app on the real back end, under the client's real permission tables, whose
// windows show pages held in memory; for tests and benchmarks of what pages do. Main thread only,
// except where noted.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "app_config/Permissions.h"
#include "atrium/App.h"
#include "atrium/Authority.h"
#include "atrium/MapAssets.h"
#include "atrium/Scripts.h"

namespace testing_support {

using PageMap = std::map<std::string, std::string, std::less<>>;

// The context of an app named `identifier` with one window, "main", showing index.html of `pages`
// (keyed by path, "/index.html"). Fails when the client's grant table does not load.
inline atrium::Result<atrium::AppContext> page_app_context(std::string identifier, PageMap pages) {
    atrium::AppContext context;
    context.config.identifier = std::move(identifier);
    atrium::WindowSettings main;
    main.url = "index.html";
    context.config.windows.push_back(main);
    auto grants = app_config::command_grant_table();
    if (!grants) return tl::unexpected(grants.error());
    context.command_authority = std::make_shared<atrium::CommandAuthority>(
        app_config::permission_manifests(), std::move(*grants));
    context.assets = std::make_unique<atrium::MapAssets>(std::move(pages));
    context.global_api_scripts = {atrium::scripts::kApiCoreJs};
    return context;
}

// Runs `app` on this thread; when it still runs after `limit`, ends it with exit code 3.
inline atrium::Result<int> run_with_limit(
    atrium::App& app, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto handle = app.handle();
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!finished && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!finished) handle.exit(3);
    });
    auto code = app.run();
    finished = true;
    watchdog.join();
    return code;
}

}  // namespace testing_support
