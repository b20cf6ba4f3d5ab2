// The embedded web application: every file of the front-end build, Brotli-compressed, in a
// read-only table keyed by URL path, with the hashes of its scripts. The table is generated when
// the client is built (config/tools) and lives in the executable's constant data; this record
// only refers to it. Immutable: any thread, no locks.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/PerfectHashMap.h"
#include "atrium/Config.h"
#include "atrium/Icon.h"

namespace app_config {

using atrium::ScriptHash;
using atrium::ScriptHashKind;
using atrium::StoredAsset;

// fetch reserves this many times the stored size for the unpacked bytes (at least the minimum):
// enough for weights and media in one allocation; text, which packs better, grows as it goes.
inline constexpr std::size_t kFetchReserveFactor = 2;
inline constexpr std::size_t kFetchReserveMinimum = 4096;

struct AssetTable {
    PerfectHashMap<std::string_view> assets;           // path -> one complete Brotli stream
    std::span<const ScriptHash> global_script_hashes;  // sorted by text, repeats kept
    PerfectHashMap<std::span<const ScriptHash>> page_script_hashes;  // empty in this client

    // Does nothing: the table needs no preparation.
    void prepare() const {}
    // The uncompressed bytes stored under `key`, unpacked anew on every call; none when there
    // is no such entry or its stream is broken. Any thread.
    [[nodiscard]] std::optional<std::string> fetch(std::string_view key) const;
    // Every entry of `assets` with its stored bytes, in slot order.
    [[nodiscard]] std::vector<StoredAsset> list_entries() const;
    // Every global script hash, then the page's own entries of page_script_hashes.
    [[nodiscard]] std::vector<ScriptHash> hashes_for_page(std::string_view key) const;
};

// The table generated from the front-end build directory.
[[nodiscard]] AssetTable embedded_asset_table();

// The executable's icon group: six square PNG images, 32, 16, 24, 48, 64 and 256 pixels.
[[nodiscard]] std::span<const atrium::IconImage> application_icon_group();

// The table behind the framework's asset interface.
[[nodiscard]] std::unique_ptr<atrium::AssetSource> make_asset_source(AssetTable table);

}  // namespace app_config
