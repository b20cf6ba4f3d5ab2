#include "lib/Run.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "app_config/Context.h"
#include "atrium/Plugins.h"
#include "lib/CloseToTray.h"
#include "lib/CommandBridge.h"
#include "lib/Setup.h"
#include "local_recording/LocalRecordingState.h"
#include "native_screen_share/NativeScreenShareState.h"
#include "platform/Process.h"
#include "platform/Thread.h"

namespace app_lib {
namespace {

constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

// Ends the process now. Exit stops nothing that is still running (a recording, a share), so
// no destructors of statics run under their threads' feet.
[[noreturn]] void end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

[[noreturn]] void fatal(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    end_process(kFatalExitCode);
}

// Development mode: only in builds made for development (TAVRIX_DEV_MODE); a shipping client
// that is asked for it says so and shows the embedded pages.
bool dev_mode_requested() {
    bool requested = false;
    if (const char* env = std::getenv("TAVRIX_DEV"); env && std::string_view(env) == "1")
        requested = true;
    for (const auto& arg : platform::command_line())
        if (arg == "--dev") requested = true;
#if TAVRIX_DEV_MODE
    return requested;
#else
    if (requested) std::fprintf(stderr, "development mode is not built into this client\n");
    return false;
#endif
}

// Integration tests stand in for the page's close-to-tray setting with this variable: its
// JSON payload is delivered to the native listeners as the page's event would be. Test builds
// only.
void deliver_page_setting_for_testing([[maybe_unused]] const atrium::AppHandle& app) {
#if TAVRIX_TEST_HOOKS
    const char* payload = std::getenv("TAVRIX_CLOSE_TO_TRAY_PAYLOAD_FOR_TESTING");
    if (!payload) return;
    auto value = atrium::Json::parse(payload, nullptr, /*allow_exceptions=*/false);
    if (!value.is_discarded()) (void)app.emit(kSetCloseToTrayEvent, value);
#endif
}

// Integration tests point development mode at a server of their own. Test builds only; a
// development URL that is not a loopback address is refused when the application is built.
void take_dev_url_for_testing() {
#if TAVRIX_TEST_HOOKS
    if (const char* url = std::getenv("TAVRIX_DEV_URL_FOR_TESTING"))
        app_config::set_dev_url_for_testing(url);
#endif
}

}  // namespace

void show_main_window(const atrium::AppHandle& app) {
    auto main = app.get_webview_window("main");
    if (!main) return;
    (void)main->show();
    (void)main->set_focus();
}

void on_second_instance(atrium::AppHandle& app, std::vector<std::string> args, std::string cwd) {
    show_main_window(app);
    args.clear();
    cwd.clear();
}

void run() {
    // First, while the process has one thread and before any library has read the variables:
    // the web processes' sandbox then reaches only the client's own cache folder, and pages are
    // painted on the CPU where no GPU would do it.
    if (auto own = platform::use_private_cache_folder(); !own)
        std::fprintf(stderr, "the client's own cache folder cannot be used (%s); the user's is\n",
                     own.error().text.c_str());
    platform::paint_pages_on_cpu_without_gpu();
    namespace plugins = atrium::plugins;
    atrium::Builder builder;
    builder.dev_mode(dev_mode_requested());

    builder.plugin(plugins::single_instance(on_second_instance))
        .plugin(plugins::window_state())
        .plugin(plugins::global_shortcut())
        .plugin(plugins::updater())
        .plugin(plugins::process());

    if (auto r = builder.manage(std::make_shared<local_recording::LocalRecordingState>()); !r)
        fatal(r.error().text);
    if (auto r = builder.manage(std::make_shared<native_screen_share::NativeScreenShareState>());
        !r)
        fatal(r.error().text);
    builder.invoke_handler(invoke_handler);

    builder.plugin(plugins::shell())
        .plugin(plugins::notification())
        .plugin(plugins::deep_link())
        .plugin(plugins::dialog())
        .plugin(plugins::opener());

    builder.setup([](atrium::App& app) -> atrium::Result<void> {
        auto result = setup_app(app);
        if (result) deliver_page_setting_for_testing(app.handle());
        return result;
    });

    take_dev_url_for_testing();
    std::optional<atrium::Result<atrium::AppContext>> context;
    app_config::AssetTable assets = app_config::embedded_asset_table();
    auto thread = platform::NativeThread::spawn("app-config", kConfigThreadStack, [&] {
        context = app_config::generated_context(std::move(assets));
    });
    if (!thread) fatal("unable to create thread with 8MiB stack: " + thread.error().text);
    (*thread)->join();
    if (!context || !*context)
        fatal("generated application context failed while being created: " +
              (context ? context->error().text : std::string("no result")));

    auto app = builder.build(std::move(**context));
    if (!app) fatal("error while running application: " + app.error().text);
    auto code = app->run();
    if (!code) fatal(code.error().text);
    end_process(*code);
}

}  // namespace app_lib
