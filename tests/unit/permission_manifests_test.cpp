/*
 * Tests the permission manifests built by app_config::permission_manifests(), read through one
 * cached map shared by every test. The first test walks the map in key order beside the kFacts
 * table, comparing each manifest's counts and end entries. The second checks every manifest and
 * permission against common rules. Each permission is an allow- or deny- entry naming one command
 * whose permission_tail gives the identifier's tail. Default sets name only allow entries, or, for
 * core, other manifests' default sets. The last two tests pin single entries of the core, window
 * and plugin manifests.
 */
#include <gtest/gtest.h>

#include <set>

#include "app_config/Permissions.h"

namespace {

using atrium::PermissionManifest;

// The function-local static builds the map on the first call only, so every test reads the same
// instance and the references handed out by manifest() stay valid for the whole run.
const atrium::PermissionManifestMap& manifests() {
    static const auto map = app_config::permission_manifests();
    return map;
}

// The key must be one the configuration has, since the result of find is taken as found.
const PermissionManifest& manifest(std::string_view key) {
    return manifests().find(key)->second;
}

// Allowed and denied commands of all permissions are merged into one set, so a command named by
// both allow-x and deny-x counts once. That is why core:app has 16 commands for 32 permissions.
std::set<std::string> commands_of(const PermissionManifest& m) {
    std::set<std::string> out;
    for (const auto& [id, p] : m.permissions) {
        out.insert(p.allowed_commands.begin(), p.allowed_commands.end());
        out.insert(p.denied_commands.begin(), p.denied_commands.end());
    }
    return out;
}

// The manifests in key order with what the configuration says of each: commands,
// permissions, default-set members, and the first and last entries of both.
struct ManifestFacts {
    // The counts follow commands_of, the permissions map and the default set's member list, in
    // that order.
    const char* key;
    std::size_t commands, permissions, members;
    // First and last permission follow the map's ordering, while first and last member follow the
    // default set's list order. A null pointer skips that comparison, as for core, which has no
    // permissions, and global-shortcut, whose default set is empty.
    const char* first_permission;
    const char* last_permission;
    const char* first_member;
    const char* last_member;
};

// Rows must keep the map's key order, because the first test moves one iterator along in step with
// them. Worked counts: opener has 3 commands but 7 permissions, because allow-default-urls names
// no command and has no deny twin (3×2+1). dialog has 10 permissions for 3 commands: five tails
// each get an allow and a deny entry, but ask, confirm and message all name the one command
// message.
const ManifestFacts kFacts[] = {
    {"core", 0, 0, 9, nullptr, nullptr, "core:path:default", "core:tray:default"},
    {"core:app", 16, 32, 8, "allow-app-hide", "deny-version", "allow-version",
     "allow-supports-multiple-windows"},
    {"core:event", 4, 8, 4, "allow-emit", "deny-unlisten", "allow-listen", "allow-emit-to"},
    {"core:image", 5, 10, 5, "allow-from-bytes", "deny-size", "allow-new", "allow-size"},
    {"core:menu", 22, 44, 22, "allow-append", "deny-text", "allow-new", "allow-set-icon"},
    {"core:path", 8, 16, 8, "allow-basename", "deny-resolve-directory", "allow-resolve-directory",
     "allow-is-absolute"},
    {"core:resources", 1, 2, 1, "allow-close", "deny-close", "allow-close", "allow-close"},
    {"core:tray", 12, 24, 12, "allow-get-by-id", "deny-set-visible", "allow-new",
     "allow-set-show-menu-on-left-click"},
    {"core:webview", 18, 36, 4, "allow-clear-all-browsing-data", "deny-webview-size",
     "allow-get-all-webviews", "allow-internal-toggle-devtools"},
    {"core:window", 79, 158, 28, "allow-activity-name", "deny-unminimize", "allow-get-all-windows",
     "allow-internal-toggle-maximize"},
    {"deep-link", 4, 8, 1, "allow-get-current", "deny-unregister", "allow-get-current",
     "allow-get-current"},
    {"dialog", 3, 10, 3, "allow-ask", "deny-save", "allow-message", "allow-open"},
    {"global-shortcut", 5, 10, 0, "allow-is-registered", "deny-unregister-all", nullptr, nullptr},
    {"log", 1, 2, 1, "allow-log", "deny-log", "allow-log", "allow-log"},
    {"notification", 16, 32, 16, "allow-batch", "deny-show", "allow-is-permission-granted",
     "allow-permission-state"},
    {"opener", 3, 7, 3, "allow-default-urls", "deny-reveal-item-in-dir", "allow-open-url",
     "allow-default-urls"},
    {"process", 2, 4, 2, "allow-exit", "deny-restart", "allow-exit", "allow-restart"},
    {"shell", 5, 10, 1, "allow-execute", "deny-stdin-write", "allow-open", "allow-open"},
    {"updater", 4, 8, 4, "allow-check", "deny-install", "allow-check",
     "allow-download-and-install"},
    {"window-state", 3, 6, 3, "allow-filename", "deny-save-window-state", "allow-filename",
     "allow-save-window-state"},
};

TEST(PermissionManifests, TwentyManifestsInKeyOrderWithTheirCountsAndEnds) {
    // The size is asserted first so the parallel walk below cannot step past the map's end.
    ASSERT_EQ(manifests().size(), std::size(kFacts));
    auto it = manifests().begin();
    for (const auto& facts : kFacts) {
        SCOPED_TRACE(facts.key);
        // A wrong key stops the test here, since every later row would then be compared with the
        // wrong manifest.
        ASSERT_EQ(it->first, facts.key);
        const auto& m = it->second;
        EXPECT_EQ(commands_of(m).size(), facts.commands);
        EXPECT_EQ(m.permissions.size(), facts.permissions);
        ASSERT_TRUE(m.default_set);
        const auto& members = m.default_set->members;
        EXPECT_EQ(members.size(), facts.members);
        // Because the permissions map is ordered by identifier, "allow-…" entries sort before
        // "deny-…", so the first entry is an allow and the last a deny in every row that has both.
        if (facts.first_permission) {
            EXPECT_EQ(m.permissions.begin()->first, facts.first_permission);
            EXPECT_EQ(m.permissions.rbegin()->first, facts.last_permission);
        }
        if (facts.first_member) {
            EXPECT_EQ(members.front(), facts.first_member);
            EXPECT_EQ(members.back(), facts.last_member);
        }
        ++it;
    }
}

TEST(PermissionManifests, EveryEntryFollowsTheModelAndTheNamingRule) {
    for (const auto& [key, m] : manifests()) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(m.default_set);
        EXPECT_EQ(m.default_set->identifier, "default");
        EXPECT_EQ(m.default_set->description, "");  // present and empty
        EXPECT_TRUE(m.permission_sets.empty());
        EXPECT_FALSE(m.scope_schema);
        // "default" is the default set's identifier, so no single permission may take that name.
        EXPECT_FALSE(m.permissions.contains("default"));
        for (const auto& [id, p] : m.permissions) {
            SCOPED_TRACE(id);
            EXPECT_EQ(id, p.identifier);
            EXPECT_FALSE(p.description);
            EXPECT_FALSE(p.platforms);
            EXPECT_EQ(p.version, 0u);
            EXPECT_FALSE(p.deny_scope);
            bool allow = id.starts_with("allow-");
            ASSERT_TRUE(allow || id.starts_with("deny-"));
            const auto& named = allow ? p.allowed_commands : p.denied_commands;
            const auto& other = allow ? p.denied_commands : p.allowed_commands;
            EXPECT_TRUE(other.empty());
            // allow-default-urls is the only entry with a scope instead of a command. It skips the
            // scope and single-command checks that follow.
            if (id == "allow-default-urls") {
                EXPECT_TRUE(named.empty());
                continue;
            }
            EXPECT_FALSE(p.allow_scope);
            ASSERT_EQ(named.size(), 1u);
            // The offsets are the lengths of "allow-" and "deny-", so "deny-close" leaves "close".
            auto tail = id.substr(allow ? 6 : 5);
            // The dialog's ask and confirm permissions both name the command message, so their
            // tails cannot match. For every other entry, permission_tail of the command must give
            // back the tail. An example is set_visible_on_all_workspaces for
            // allow-set-visible-on-all-workspaces.
            if (key == "dialog" && (tail == "ask" || tail == "confirm"))
                EXPECT_EQ(named[0], "message");
            else
                EXPECT_EQ(atrium::permission_tail(named[0]), tail);
        }
        // Default sets never include deny entries. core's members point at other manifests'
        // default sets. They are split at the last colon because keys contain colons themselves:
        // "core:path:default" gives the key "core:path", which must exist, and the suffix
        // "default".
        for (const auto& member : m.default_set->members) {
            EXPECT_FALSE(member.starts_with("deny-"));
            if (key == "core") {
                auto colon = member.rfind(':');
                ASSERT_NE(colon, std::string::npos);
                EXPECT_TRUE(manifests().contains(member.substr(0, colon))) << member;
                EXPECT_EQ(member.substr(colon + 1), "default");
            } else {
                EXPECT_TRUE(m.permissions.contains(member)) << member;
            }
        }
    }
}

TEST(PermissionManifests, EdgeCasesOfTheCoreAndWindowManifests) {
    EXPECT_TRUE(manifest("core").permissions.empty());
    EXPECT_FALSE(manifest("core").permissions.contains("allow-close"));

    // core:resources has just two entries, so its first and last are its whole map.
    const auto& resources = manifest("core:resources").permissions;
    EXPECT_EQ((std::vector<std::string>{resources.begin()->first, resources.rbegin()->first}),
              (std::vector<std::string>{"allow-close", "deny-close"}));

    // Position is the distance from begin in the ordered map, which checks plain string order
    // where one name extends another. For example, "allow-remove" sorts before "allow-remove-at",
    // and "allow-set-max-size" before "allow-set-maximizable" because '-' sorts before 'i'.
    auto before = [](const PermissionManifest& m, const char* a, const char* b) {
        return std::distance(m.permissions.begin(), m.permissions.find(a)) <
               std::distance(m.permissions.begin(), m.permissions.find(b));
    };
    EXPECT_TRUE(before(manifest("core:menu"), "allow-remove", "allow-remove-at"));
    EXPECT_TRUE(before(manifest("core:menu"), "allow-set-icon", "allow-set-text"));
    const auto& window = manifest("core:window");
    EXPECT_TRUE(before(window, "allow-set-max-size", "allow-set-maximizable"));
    EXPECT_TRUE(before(window, "allow-set-title", "allow-set-title-bar-style"));
    EXPECT_EQ(window.permissions.at("allow-set-visible-on-all-workspaces").allowed_commands,
              std::vector<std::string>{"set_visible_on_all_workspaces"});
    EXPECT_EQ(window.permissions.at("deny-close").denied_commands,
              std::vector<std::string>{"close"});
    EXPECT_TRUE(window.permissions.at("deny-close").allowed_commands.empty());

    // The window's actions need their own permissions: the default set covers only queries.
    const auto& members = window.default_set->members;
    // Each action's allow permission must be absent from the window's default set. The permission
    // name is built from the command name the same way the naming rule above derives tails.
    for (const char* action : {"close", "hide", "show", "set_size", "set_position", "set_focus",
                               "set_always_on_top", "set_ignore_cursor_events", "start_dragging"})
        EXPECT_EQ(
            std::count(members.begin(), members.end(), "allow-" + atrium::permission_tail(action)),
            0)
            << action;
    // The third member of core:app's default set is pinned, together with the command it allows.
    EXPECT_EQ(manifest("core:app").default_set->members[2], "allow-atrium-version");
    EXPECT_EQ(manifest("core:app").permissions.at("allow-atrium-version").allowed_commands,
              std::vector<std::string>{"atrium_version"});
}

TEST(PermissionManifests, EdgeCasesOfThePluginManifests) {
    // ask, confirm and message all allow or deny the single command message, so all three entries
    // of each kind must agree.
    const auto& dialog = manifest("dialog").permissions;
    for (const char* tail : {"ask", "confirm", "message"}) {
        EXPECT_EQ(dialog.at(std::string("allow-") + tail).allowed_commands,
                  std::vector<std::string>{"message"});
        EXPECT_EQ(dialog.at(std::string("deny-") + tail).denied_commands,
                  std::vector<std::string>{"message"});
    }
    const auto& dialog_default = manifest("dialog").default_set->members;
    EXPECT_EQ(std::count(dialog_default.begin(), dialog_default.end(), "allow-ask"), 0);

    const auto& opener = manifest("opener");
    // The scope is compared as four Json objects in this exact order.
    const auto& urls = opener.permissions.at("allow-default-urls");
    EXPECT_TRUE(urls.allowed_commands.empty());
    ASSERT_TRUE(urls.allow_scope);
    EXPECT_EQ(*urls.allow_scope, (std::vector<atrium::Json>{{{"url", "mailto:*"}},
                                                            {{"url", "tel:*"}},
                                                            {{"url", "http://*"}},
                                                            {{"url", "https://*"}}}));
    EXPECT_FALSE(opener.permissions.contains("deny-default-urls"));
    const auto& opener_default = opener.default_set->members;
    EXPECT_EQ(std::count(opener_default.begin(), opener_default.end(), "allow-open-path"), 0);

    // The updater's default set is compared whole, including its order.
    EXPECT_EQ(manifest("updater").default_set->members,
              (std::vector<std::string>{"allow-check", "allow-download", "allow-install",
                                        "allow-download-and-install"}));
    EXPECT_EQ(manifest("updater").permissions.at("allow-download-and-install").allowed_commands,
              std::vector<std::string>{"download_and_install"});
    EXPECT_EQ(manifest("notification").permissions.at("deny-register-action-types").denied_commands,
              std::vector<std::string>{"register_action_types"});
}

}  // namespace
