// Runs the registered benchmarks against a page: the application's event loop runs on this
// (the main) thread, the benchmarks on another once the page has said it is ready; then the
// application exits. Shared by the benchmarks that drive a real web view.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "atrium/App.h"
#include "lib/CommandBridge.h"

namespace bench_support {

// What a benchmark shares with its page: the application, the page's readiness and the body of
// its last report.
struct PageReport {
    std::optional<atrium::AppHandle> app;
    std::promise<void> ready;
    std::mutex mutex;  // guards report
    std::condition_variable changed;
    std::optional<atrium::Json> report;
};

// Serves the page's "bench_ready" call and its reports (calls of `report_command`, whose body
// goes into `bench.report`); every other call goes to the client's own handler.
inline void serve_page_reports(atrium::Builder& builder, PageReport& bench,
                               std::string report_command) {
    builder.invoke_handler([&bench, report_command = std::move(report_command)](
                               atrium::AppHandle& app, atrium::Invoke& call) {
        if (call.command == "bench_ready") {
            call.responder.resolve(nullptr);
            bench.ready.set_value();
            return true;
        }
        if (call.command == report_command) {
            std::lock_guard guard(bench.mutex);
            bench.report = std::get<atrium::Json>(call.body);
            bench.changed.notify_all();
            call.responder.resolve(nullptr);
            return true;
        }
        return app_lib::invoke_handler(app, call);
    });
}

// Builds the application from `builder` and `context`, keeps its handle in `app` for the
// benchmarks, and answers the exit code (1 when the build fails).
inline int run_benchmarks_with_page(atrium::Builder& builder, atrium::AppContext context,
                                    std::promise<void>& ready,
                                    std::optional<atrium::AppHandle>& app) {
    using namespace std::chrono_literals;
    auto built = builder.build(std::move(context));
    if (!built) {
        std::fprintf(stderr, "%s\n", built.error().text.c_str());
        return 1;
    }
    app = built->handle();
    std::thread runner([&] {
        if (ready.get_future().wait_for(30s) == std::future_status::ready)
            benchmark::RunSpecifiedBenchmarks();
        else
            std::fprintf(stderr, "the page did not get ready within 30 s\n");
        app->exit(0);
    });
    auto code = built->run();
    runner.join();
    benchmark::Shutdown();
    return code ? *code : 1;
}

}  // namespace bench_support
