/*
 * Assembles the client's AppContext from built-in data. generated_context fills an AppConfig with
 * the main window, dev URL, bundle and plugin settings, wraps the asset table and loads the
 * default window icon. It then parses the package version and builds a shared CommandAuthority
 * from permission_manifests() and command_grant_table(). Each parse step returns its error at
 * once, so a failure yields no context at all. The dev URL override is the file's one piece of
 * mutable state; set_dev_url_for_testing stores it under a mutex, and only generated_context calls
 * made afterwards see it.
 */
#include <mutex>

#include "app_config/Context.h"
#include "app_config/Permissions.h"
#include "atrium/Authority.h"
#include "atrium/Scripts.h"

namespace app_config {
namespace {

// Placed as the single entry of the updater plugin's "endpoints" array.
constexpr const char* kUpdaterEndpoint = "https://tavrix.tech/desktop-releases/windows/latest.json";
// Base64 of the minisign public-key file that signs the client's updates.
constexpr const char* kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDA2Mjg3RDc0N0IzMjkxMzEKUldReGtUSjdkSDBvQn"
    "FX"
    "MUVRLzZjcUhGUDhPRGZyeHMreWN4QlRJc0RsQ1V1cmtlUFIrWEZldmgK";

// Written by set_dev_url_for_testing and read by dev_url_text, which may run on different threads.
std::mutex g_dev_url_mutex;  // guards g_dev_url
std::string g_dev_url;

std::string dev_url_text() {
    std::lock_guard guard(g_dev_url_mutex);
    // An empty override counts as none and kDevUrl is used, so storing an empty string restores
    // the default. The value is copied out while the lock is held.
    return g_dev_url.empty() ? kDevUrl : g_dev_url;
}

}  // namespace

std::vector<std::string> global_api_scripts() {
    namespace js = atrium::scripts;
    return {js::kApiCoreJs,  js::kApiDeepLinkJs,     js::kApiDialogJs,     js::kApiGlobalShortcutJs,
            js::kApiLogJs,   js::kApiNotificationJs, js::kApiOpenerJs,     js::kApiProcessJs,
            js::kApiShellJs, js::kApiUpdaterJs,      js::kApiWindowStateJs};
}

void set_dev_url_for_testing(std::string text) {
    std::lock_guard guard(g_dev_url_mutex);
    g_dev_url = std::move(text);
}

WindowSettings main_window_settings() {
    WindowSettings w;
    w.label = "main";
    w.create = true;
    w.url = "index.html";
    w.title = "Tavrix";
    w.width = 1280;
    w.height = 800;
    w.min_width = 960;
    w.min_height = 600;
    w.drag_drop_enabled = false;
    w.zoom_hotkeys_enabled = true;
    w.theme = atrium::Theme::Dark;
    // An alpha of 0xFF makes the background colour fully opaque.
    w.background_color = atrium::Rgba{0x1E, 0x1F, 0x22, 0xFF};
    return w;
}

atrium::Result<AppContext> generated_context(AssetTable assets) {
    AppConfig config;
    config.product_name = kProductName;
    config.version = kVersion;
    config.identifier = kIdentifier;
    config.windows.push_back(main_window_settings());
    config.security = SecuritySettings{};
    config.global_api = true;

    // A dev URL that fails to parse, whether the default or an override, makes the whole context
    // fail.
    auto dev_url = atrium::Url::parse(dev_url_text());
    if (!dev_url) return tl::unexpected(dev_url.error());
    config.build.dev_url = *dev_url;
    config.build.frontend_dir = "../build";

    config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                           "icons/icon.icns", "icons/icon.ico"};
    config.bundle.external_binaries = {"binaries/ffmpeg"};
    config.bundle.webview_install_mode = atrium::WebviewInstallMode::DownloadBootstrapper;
    config.bundle.webview_install_silent = true;

    config.plugins["deep-link"] = atrium::Json{{"schemes", {"tavrix"}}};
    atrium::Json updater = atrium::Json::object();
    updater["endpoints"] = {kUpdaterEndpoint};
    updater["pubkey"] = kUpdaterPubkey;
    updater["windows"] = atrium::Json{{"installMode", "passive"}};
    config.plugins["updater"] = std::move(updater);

    AppContext context;
    context.config = std::move(config);
    context.assets = make_asset_source(std::move(assets));
    context.default_window_icon = atrium::load_default_window_icon(application_icon_group());

    auto version = atrium::SemVer::parse(kVersion);
    if (!version) return tl::unexpected(version.error());
    // Reached only if kVersion parses as a semantic version.
    context.package =
        PackageIdentity{kProductName, *version, "tavrix.tech", "Tavrix desktop client", "app"};

    auto manifests = permission_manifests();
    auto grants = command_grant_table();
    if (!grants) return tl::unexpected(grants.error());
    context.command_authority =
        std::make_shared<atrium::CommandAuthority>(std::move(manifests), std::move(*grants));
    context.global_api_scripts = global_api_scripts();
    return context;
}

}  // namespace app_config
