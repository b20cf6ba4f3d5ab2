#include "app_config/AssetTable.h"

namespace app_config {
namespace {

constexpr const char* kPlaceholderPage = R"(<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>Tavrix</title>
<style>html,body{margin:0;height:100%;background:#1e1f22;color:#dbdee1;
font-family:sans-serif;display:flex;align-items:center;justify-content:center}</style>
</head><body><main>Tavrix</main></body></html>
)";

class EmbeddedAssets final : public atrium::AssetSource {
public:
    platform::SchemeResponse serve(const platform::SchemeRequest&) override {
        return {200, {{"Content-Type", "text/html"}}, kPlaceholderPage};
    }
};

}  // namespace

std::unique_ptr<atrium::AssetSource> make_asset_source(AssetTable) { return std::make_unique<EmbeddedAssets>(); }

}  // namespace app_config
