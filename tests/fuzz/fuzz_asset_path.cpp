// Fuzzes the request paths a page can ask the application origin for, through asset resolution
// over the client's embedded table. Input: the path. Checks that the table key of a path is
// normal (rooted, no empty or "." segments, "/" separators only, stable when made again), that
// a served file is one of the table's own files, and that the scheme handler always answers.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "app_config/AssetTable.h"
#include "atrium/Assets.h"

namespace {

const atrium::AssetSource& assets() {
    static const auto* source =
        app_config::make_asset_source(app_config::embedded_asset_table()).release();
    return *source;
}

// The unpacked bytes of every file of the table.
const std::set<std::string>& files() {
    static const auto* all = [] {
        auto* out = new std::set<std::string>;
        for (const auto& entry : assets().list_entries())
            if (auto bytes = assets().fetch(entry.path)) out->insert(std::move(*bytes));
        return out;
    }();
    return *all;
}

void check_key(std::string_view key) {
    if (!key.starts_with('/')) std::abort();
    if (key.find('\\') != std::string_view::npos) std::abort();
    if (key != "/" && (key.ends_with('/') || key.find("//") != std::string_view::npos))
        std::abort();
    if (key.find("/./") != std::string_view::npos || key.ends_with("/.")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    const auto key = atrium::asset_key(path);
    check_key(key);
    if (atrium::asset_key(key) != key) std::abort();

    auto served = atrium::resolve_asset(assets(), path);
    if (served && !files().contains(served->bytes)) std::abort();
    (void)atrium::serve_app_request(assets(), std::string(atrium::kAppOrigin) + std::string(path),
                                    atrium::kAppOrigin);
    return 0;
}
