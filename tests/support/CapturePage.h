// What the capture tests share: a page app with the client's bridge, its recording and share
// states and the ffmpeg sidecar declared, and the test's own commands (main thread only); the
// target list as the page receives it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "atrium/App.h"
#include "atrium/Runtime.h"
#include "lib/CommandBridge.h"
#include "local_recording/CaptureTargetJson.h"
#include "local_recording/CaptureTargets.h"
#include "local_recording/LocalRecordingState.h"
#include "native_screen_share/NativeScreenShareState.h"
#include "support/PageApp.h"

namespace testing_support {

using TestCommands = std::map<std::string, std::function<atrium::Json()>>;

// Runs html as the app `identifier`'s page in a window at (x, y) until it calls "test_report",
// and answers the report (null when none came within `limit`).
inline atrium::Json run_capture_page(std::string identifier, const std::string& html, int x, int y,
                                     TestCommands commands = {},
                                     std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::mutex mutex;
    atrium::Json report;
    auto context = page_app_context(std::move(identifier), {{"/index.html", html}});
    EXPECT_TRUE(context) << context.error().text;
    if (!context) return report;
    context->config.bundle.external_binaries = {"binaries/ffmpeg"};
    context->config.windows.front().x = x;
    context->config.windows.front().y = y;
    atrium::Builder builder;
    EXPECT_TRUE(builder.manage(std::make_shared<app_lib::LocalRecordingState>()));
    EXPECT_TRUE(builder.manage(std::make_shared<app_lib::NativeScreenShareState>()));
    builder.invoke_handler([&](atrium::AppHandle& app, atrium::Invoke& call) {
        if (call.command == "test_report") {
            {
                std::lock_guard guard(mutex);
                report = std::get<atrium::Json>(call.body);
            }
            call.responder.resolve(nullptr);
            app.exit(0);
            return true;
        }
        if (auto command = commands.find(call.command); command != commands.end()) {
            call.responder.resolve(command->second());
            return true;
        }
        return app_lib::invoke_handler(app, call);
    });
    auto app = builder.build(std::move(*context));
    EXPECT_TRUE(app) << app.error().text;
    if (!app) return report;
    auto code = run_with_limit(*app, limit);
    EXPECT_TRUE(code && *code == 0) << "the page did not report in time";
    std::lock_guard guard(mutex);
    return report;
}

// The target list as the page receives it; empty (with a failure) when the scan fails.
inline atrium::Json scanned_targets() {
    namespace lr = app_lib::local_recording;
    atrium::Runtime runtime;
    auto targets = lr::run_scan_task(runtime, [] { return lr::scan_capture_targets(); });
    EXPECT_TRUE(targets) << targets.error().text;
    if (!targets) return atrium::Json::array();
    std::string text;
    lr::write_capture_targets_json(text, *targets);
    return atrium::Json::parse(text);
}

}  // namespace testing_support
