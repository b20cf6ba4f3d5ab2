/*
 * Finds a hash key that gives each input string its own slot. Candidate keys come from a fixed
 * generator with a constant seed, and each is tried until one places every bucket. For a key,
 * strings are grouped into buckets by their g hash. Buckets are filled largest first, each taking
 * the first displacement pair whose slots are free and distinct.
 */
#include "PerfectHashBuilder.h"

#include <algorithm>
#include <numeric>
#include <optional>

namespace asset_tools {
namespace {

// SplitMix64: a fixed sequence of well-mixed candidate keys.
std::uint64_t next_candidate(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Tries one hash key: buckets are placed largest first, each with the first pair (d1, d2), d1
// and d2 below the number of keys, that puts all its keys on free, distinct slots.
std::optional<PerfectHashIndex> try_key(std::uint64_t key, const std::vector<std::string>& keys) {
    const auto n = static_cast<std::uint32_t>(keys.size());
    // Rounds up: 12 keys give (12 + 4) / 5 = 3 buckets.
    const auto bucket_count =
        static_cast<std::uint32_t>((keys.size() + kKeysPerBucket - 1) / kKeysPerBucket);
    std::vector<app_config::KeyHashes> hashes;
    hashes.reserve(n);
    for (const auto& k : keys) hashes.push_back(app_config::key_hashes(key, k));

    std::vector<std::vector<std::uint32_t>> buckets(bucket_count);
    for (std::uint32_t i = 0; i < n; ++i) buckets[hashes[i].g % bucket_count].push_back(i);
    std::vector<std::uint32_t> order(bucket_count);
    std::iota(order.begin(), order.end(), 0u);
    // The sort is stable, so buckets of equal size keep index order and the same keys always give
    // the same placement.
    std::stable_sort(order.begin(), order.end(),
                     [&](auto a, auto b) { return buckets[a].size() > buckets[b].size(); });

    PerfectHashIndex index;
    index.key = key;
    index.displacements.resize(bucket_count);
    index.slot_of.assign(n, 0);
    std::vector<bool> taken(n, false);
    std::vector<std::uint32_t> slots;
    for (auto b : order) {
        const auto& members = buckets[b];
        if (members.empty()) continue;
        bool placed = false;
        for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                slots.clear();
                for (auto m : members) {
                    auto slot = app_config::displaced_slot(hashes[m], {d1, d2}, n);
                    // A slot held by an earlier bucket, or repeated within this bucket, ends this
                    // pair early, leaving slots shorter than members.
                    if (taken[slot] || std::find(slots.begin(), slots.end(), slot) != slots.end())
                        break;
                    slots.push_back(slot);
                }
                if (slots.size() != members.size()) continue;
                index.displacements[b] = {d1, d2};
                for (std::size_t i = 0; i < members.size(); ++i) {
                    taken[slots[i]] = true;
                    index.slot_of[members[i]] = slots[i];
                }
                placed = true;
            }
        }
        // If no pair among n × n fits, the whole key is rejected and the caller draws the next
        // candidate.
        if (!placed) return std::nullopt;
    }
    return index;
}

}  // namespace

PerfectHashIndex build_perfect_hash(const std::vector<std::string>& keys) {
    std::uint64_t state = 0x7461767269780001ULL;
    std::uint64_t key = next_candidate(state);
    // Empty input returns before try_key, whose bucket_count of 0 would make the modulo divide by
    // zero.
    if (keys.empty()) return PerfectHashIndex{key, {}, {}};
    // The loop ends only when some key succeeds; there is no bound on the number of attempts.
    for (;;) {
        if (auto index = try_key(key, keys)) return std::move(*index);
        key = next_candidate(state);
    }
}

}  // namespace asset_tools
