// The client's built-in configuration: every value fixed when the client is built, assembled
// into the context the application object is built from.
#pragma once

#include <string>
#include <vector>

#include "app_config/AssetTable.h"
#include "atrium/Config.h"

namespace app_config {

using atrium::AppConfig;
using atrium::AppContext;
using atrium::BuildSettings;
using atrium::BundleSettings;
using atrium::PackageIdentity;
using atrium::SecuritySettings;
using atrium::WindowSettings;

inline constexpr const char* kProductName = "tavrix";
inline constexpr const char* kVersion = "0.1.24";
inline constexpr const char* kIdentifier = "tech.tavrix.desktop";
inline constexpr const char* kDevUrl = "http://localhost:5173/";

// The settings of the window "main".
WindowSettings main_window_settings();

// Builds the context; runs on the configuration thread. Fails with the parser's description
// when the development URL, the version or a window pattern of the grant table does not parse.
[[nodiscard]] atrium::Result<AppContext> generated_context(AssetTable assets);

// The scripts placed into every page after the framework's and the plugins' own: the core page
// API, then the API of each plugin in the order of their names.
[[nodiscard]] std::vector<std::string> global_api_scripts();

// For tests of the failure path: the development URL text that generated_context parses.
// Empty restores the built-in one.
void set_dev_url_for_testing(std::string text);

}  // namespace app_config
