// Permission manifests of the framework's own commands: for each command group, the named
// permissions (the commands each allows or denies, with optional scopes) and the named sets
// that gather them. Built-in data, made once on the configuration thread and read-only
// afterwards, so any thread may read it without a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace atrium {

using Json = nlohmann::json;

// Text-keyed maps of permission data are ordered by the bytes of their keys, a key that is a
// prefix of another first; std::string's comparison is exactly that.
template <typename V>
using ByteOrderedMap = std::map<std::string, V, std::less<>>;

struct ManifestPermission {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::vector<Json>> allow_scope;
    std::optional<std::vector<Json>> deny_scope;
    std::optional<std::vector<std::uint8_t>> platforms;  // platform codes
    std::uint64_t version = 0;                           // 0: absent

    friend bool operator==(const ManifestPermission&, const ManifestPermission&) = default;
};

struct ManifestPermissionSet {
    std::string identifier;
    std::string description;
    // Identifiers as stored: unqualified ones of the manifest's own permissions, or, in the
    // core default set, "<manifest key>:<set identifier>".
    std::vector<std::string> members;

    friend bool operator==(const ManifestPermissionSet&, const ManifestPermissionSet&) = default;
};

struct PermissionManifest {
    std::optional<ManifestPermissionSet> default_set;
    ByteOrderedMap<ManifestPermission> permissions;  // keyed by identifier
    ByteOrderedMap<ManifestPermissionSet> permission_sets;
    std::optional<Json> scope_schema;

    // A manifest with the default set "default" of `default_members` (order kept) and, for each
    // command, the "allow-" and "deny-" permission of the naming rule.
    [[nodiscard]] static PermissionManifest by_naming_rule(
        std::vector<std::string> default_members, const std::vector<std::string_view>& commands);
    // Adds the "allow-" and "deny-" permission of `command`.
    void add_command(std::string_view command);
    // Adds `permission` under its identifier; one already there is replaced.
    void insert(ManifestPermission permission);
};

// Manifest key ("core:window", "dialog") -> manifest.
using PermissionManifestMap = ByteOrderedMap<PermissionManifest>;

// The tail of a command's permission identifiers: every "_" replaced by "-".
[[nodiscard]] std::string permission_tail(std::string_view command);

}  // namespace atrium
