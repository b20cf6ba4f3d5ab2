// An asset source over files held in memory, keyed as asset_key makes them ("/index.html").
// For tools and tests that serve a few pages of their own.
#pragma once

#include <map>
#include <string>

#include "atrium/Config.h"

namespace atrium {

class MapAssets final : public AssetSource {
  public:
    explicit MapAssets(std::map<std::string, std::string, std::less<>> files)
        : files_(std::move(files)) {}

    [[nodiscard]] std::optional<std::string> fetch(std::string_view key) const override {
        auto it = files_.find(key);
        return it == files_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    [[nodiscard]] std::vector<StoredAsset> list_entries() const override {
        std::vector<StoredAsset> out;
        for (const auto& [path, bytes] : files_) out.push_back({path, bytes});
        return out;
    }
    [[nodiscard]] std::vector<ScriptHash> hashes_for_page(std::string_view) const override {
        return {};
    }

  private:
    std::map<std::string, std::string, std::less<>> files_;
};

}  // namespace atrium
