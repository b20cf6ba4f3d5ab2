// The embedded web application as the configuration hands it to the framework.
#pragma once

#include <memory>

#include "atrium/Config.h"

namespace app_config {

// The descriptor of the embedded asset table, filled by start-up and moved into the context.
struct AssetTable {};

// Serves the application origin from an AssetTable.
std::unique_ptr<atrium::AssetSource> make_asset_source(AssetTable table);

}  // namespace app_config
