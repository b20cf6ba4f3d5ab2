// Building the index of a PerfectHashMap (app_config/PerfectHashMap.h) for a set of distinct
// keys: a hash key and one displacement pair per bucket of five keys (counted upwards) that give
// every key a slot of its own. Deterministic: the same keys always give the same index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app_config/PerfectHashMap.h"

namespace asset_tools {

struct PerfectHashIndex {
    std::uint64_t key = 0;
    std::vector<app_config::Displacement> displacements;  // empty for no keys
    std::vector<std::uint32_t> slot_of;                   // the slot of each key, by input order
};

inline constexpr std::size_t kKeysPerBucket = 5;

// The index for `keys`, which must be distinct.
[[nodiscard]] PerfectHashIndex build_perfect_hash(const std::vector<std::string>& keys);

}  // namespace asset_tools
