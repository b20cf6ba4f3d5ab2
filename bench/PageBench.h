// Runs the registered benchmarks against a page: the application's event loop runs on this
// (the main) thread, the benchmarks on another once the page has said it is ready; then the
// application exits. Shared by the benchmarks that drive a real web view.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <thread>

#include "atrium/App.h"

namespace bench_support {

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
