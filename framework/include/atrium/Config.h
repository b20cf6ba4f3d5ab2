// The application's built-in configuration as the framework reads it: the configuration
// record, the settings of each window, the package identity, and the seams through which the
// embedded assets and the command authority are handed to the framework. Built once on the
// configuration thread, read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "atrium/Url.h"
#include "platform/WebView.h"

namespace atrium {

using Json = nlohmann::json;
using platform::Rgba;
using platform::Theme;

// The window-settings format: one field per key (the key's camelCase name in the comment
// where it differs). Defaults are those the reader puts in place of a missing key.
struct WindowSettings {
    std::string label = "main";
    bool create = true;
    std::string url = "index.html";    // an application path or an absolute URL
    std::optional<std::string> title;  // absent: the framework's own default title
    double width = 800, height = 600;
    std::optional<double> min_width, min_height, max_width, max_height;  // minWidth, ...
    std::optional<double> x, y;
    bool center = false;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool focus = true, focusable = true;
    bool visible = true, decorations = true, shadow = true;
    bool fullscreen = false, maximized = false, transparent = false;
    bool always_on_top = false, always_on_bottom = false, skip_taskbar = false;
    bool content_protected = false;
    bool drag_drop_enabled = true;      // dragDropEnabled
    bool zoom_hotkeys_enabled = false;  // zoomHotkeysEnabled
    std::optional<Theme> theme;
    std::optional<Rgba> background_color;
    bool use_https_scheme = false;
    std::optional<bool> devtools;
    bool incognito = false, javascript_disabled = false;
    bool allow_link_preview = true, general_autofill_enabled = true;
    std::optional<std::string> user_agent, additional_browser_args, proxy_url, data_directory;
    std::optional<Json> background_throttling, window_effects, prevent_overflow;
    std::string title_bar_style = "visible";
    std::string scroll_bar_style = "default";
    std::optional<std::string> parent, window_classname;
    bool no_redirection_bitmap = false, visible_on_all_workspaces = false;
    std::optional<Json> traffic_light_position;
    bool hidden_title = false, accept_first_mouse = false;
    std::optional<std::string> tabbing_identifier;
    bool browser_extensions_enabled = false, disable_input_accessory_view = false;
    std::optional<Json> data_store_identifier;
    bool limit_navigations_to_app_bound_domains = false;
    std::optional<std::string> activity_name, created_by_activity_name,
        requested_by_scene_identifier;

    // Reads the format's JSON object: missing keys take their defaults, unknown keys are
    // refused. The error names the key at fault.
    [[nodiscard]] static Result<WindowSettings> from_json(const Json& object);
    // Every one of the format's 63 keys with its value.
    [[nodiscard]] Json to_json() const;
};

struct SecuritySettings {
    std::optional<std::string> content_security_policy;
    std::string pattern = "brownfield";
    bool freeze_prototype = false;
    bool asset_protocol_enabled = false;
};

struct BuildSettings {
    std::optional<Url> dev_url;
    std::optional<std::string> frontend_dir;
};

enum class WebviewInstallMode {
    DownloadBootstrapper,
    EmbedBootstrapper,
    OfflineInstaller,
    FixedRuntime,
    Skip
};

struct BundleSettings {
    std::vector<std::string> icons;
    std::vector<std::string> external_binaries;
    WebviewInstallMode webview_install_mode = WebviewInstallMode::DownloadBootstrapper;
    bool webview_install_silent = true;
};

struct AppConfig {
    std::optional<std::string> product_name;
    std::optional<std::string> version;
    std::string identifier;
    std::vector<WindowSettings> windows;
    SecuritySettings security;
    bool global_api = false;
    BuildSettings build;
    BundleSettings bundle;
    std::map<std::string, Json> plugins;  // plugin name -> its settings block
};

struct PackageIdentity {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string build_name;
};

// An image as rows of 8-bit RGBA pixels.
struct RgbaImage {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0, height = 0;
};

enum class ScriptHashKind { Script = 0, Style = 1 };

// The hash of one script or stylesheet of the embedded web application, in the form a content
// security policy accepts ("'sha256-<Base64>'").
struct ScriptHash {
    ScriptHashKind kind = ScriptHashKind::Script;
    std::string_view text;
    friend bool operator==(const ScriptHash&, const ScriptHash&) = default;
};

// One stored file of the embedded web application: its path and its compressed bytes.
struct StoredAsset {
    std::string_view path;
    std::string_view stored;
};

// The embedded web application as the framework serves it (Assets.h): a read-only table of
// files by key. Implementations hold constant data; fetch may run on any thread at once.
class AssetSource {
  public:
    virtual ~AssetSource() = default;
    // Called once on the main thread when the event loop starts, before the setup hook.
    virtual void prepare() {}
    // The uncompressed bytes of the file stored under `key` (as made by asset_key), or none
    // when there is no such file or its stored bytes cannot be unpacked. Any thread.
    [[nodiscard]] virtual std::optional<std::string> fetch(std::string_view key) const = 0;
    // Every stored file with its compressed bytes, in the table's order. Any thread.
    [[nodiscard]] virtual std::vector<StoredAsset> list_entries() const = 0;
    // The hashes a page's content security policy would list for the HTML file `key`. Any thread.
    [[nodiscard]] virtual std::vector<ScriptHash> hashes_for_page(std::string_view key) const = 0;
};

class CommandAuthority;  // the permission check of framework commands (Authority.h)

struct AppContext {
    AppConfig config;
    PackageIdentity package;
    std::optional<RgbaImage> default_window_icon;
    std::shared_ptr<CommandAuthority> command_authority;
    std::unique_ptr<AssetSource> assets;
    std::vector<std::string> global_api_scripts;
};

}  // namespace atrium
