/*
 * Builds permission manifests by a naming rule. Each command gets an "allow-" and a "deny-"
 * permission, named from the command with underscores turned into hyphens. Example: "read_file"
 * yields "allow-read-file" and "deny-read-file". The "default" set lists the given members.
 */
#include "atrium/Permissions.h"

#include <algorithm>

namespace atrium {

std::string permission_tail(std::string_view command) {
    std::string tail(command);
    std::replace(tail.begin(), tail.end(), '_', '-');
    return tail;
}

PermissionManifest PermissionManifest::by_naming_rule(
    std::vector<std::string> default_members, const std::vector<std::string_view>& commands) {
    PermissionManifest manifest;
    manifest.default_set = ManifestPermissionSet{"default", "", std::move(default_members)};
    for (auto command : commands) manifest.add_command(command);
    return manifest;
}

void PermissionManifest::add_command(std::string_view command) {
    auto tail = permission_tail(command);
    ManifestPermission allow;
    allow.identifier = "allow-" + tail;
    allow.allowed_commands = {std::string(command)};
    ManifestPermission deny;
    deny.identifier = "deny-" + tail;
    deny.denied_commands = {std::string(command)};
    insert(std::move(allow));
    insert(std::move(deny));
}

void PermissionManifest::insert(ManifestPermission permission) {
    auto key = permission.identifier;
    // Identifiers are unique keys: a later permission with the same identifier replaces the
    // earlier one, so a repeated command leaves a single pair.
    permissions.insert_or_assign(std::move(key), std::move(permission));
}

}  // namespace atrium
