// "notification": notifications through the desktop's notification service. Every notification
// shows at once (nothing is scheduled, so the pending list stays empty); the active list holds
// those the service has not closed yet. Action types and channels are kept for the run.
// Everything here runs on the main thread, the service's signals included.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>

#include "atrium/Args.h"
#include "atrium/Plugins.h"
#include "core/CommandGroup.h"
#include "platform/Notifications.h"
#include "platform/Process.h"
#include "platform/TestSettings.h"

namespace atrium::plugins {
namespace {

// Event names that register_listener subscribes to: this one carries {actionId, notification} when
// the user picks an action.
constexpr const char* kActionEvent = "actionPerformed";
// Carries the options, with their id, of each notification just shown.
constexpr const char* kShownEvent = "notification";

// An icon the service may show: a name of the icon theme, or a file of the client's own folder.
// Any other file (a page could name one of the user's) is refused.
bool allowed_icon(const std::string& icon) {
    // An empty icon means none and is allowed.
    if (icon.empty()) return true;
    // A theme name holds only letters, digits, '-', '_' and '.', and does not begin with '.', so
    // "dialog-information" passes while "../x" and "a/b" do not.
    const bool theme_name =
        icon.front() != '.' && std::all_of(icon.begin(), icon.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
        });
    if (theme_name) return true;
    if (!icon.starts_with('/')) return false;
    namespace fs = std::filesystem;
    std::error_code ec;
    // canonical resolves links and "..", so a link inside the folder is judged by its target; a
    // missing file sets ec and is refused.
    const auto file = fs::canonical(icon, ec);
    if (ec || !fs::is_regular_file(file, ec)) return false;
    const auto own = fs::canonical(platform::executable_dir(), ec);
    if (ec) return false;
    const auto relative = file.lexically_relative(own);
    // With the executable in /opt/app, /opt/app/icons/a.png gives "icons/a.png" and is allowed,
    // while /home/u/a.png gives a path starting with ".." and is refused.
    return !relative.empty() && *relative.begin() != "..";
}

struct Shown {
    // Ties the service's action and close signals back to the page's id.
    std::uint32_t service_id = 0;
    Json options;  // as the page gave them, with its id
};

class NotificationPlugin final : public core::CommandGroup {
  public:
    NotificationPlugin() : CommandGroup("notification", ArgTexts::Detailed) {
        // The permission commands answer granted without asking the desktop.
        add("is_permission_granted",
            [](AppHandle&, Invoke&, const Args&) -> Result<Json> { return true; });
        for (const char* command : {"request_permission", "permission_state", "check_permissions"})
            add(command,
                [](AppHandle&, Invoke&, const Args&) -> Result<Json> { return "granted"; });
        // notify and show share show(); notify answers null and show answers the id.
        add("notify", [this](AppHandle&, Invoke&, const Args& args) -> Result<Json> {
            TRY(options, args.any("options"));
            TRY(id, show(options, args, "options"));
            (void)id;
            return Json();
        });
        add("show", [this](AppHandle&, Invoke&, const Args& args) -> Result<Json> {
            TRY(options, args.any("options"));
            TRY(id, show(options, args, "options"));
            return id;
        });
        add("batch", [this](AppHandle&, Invoke&, const Args& args) -> Result<Json> {
            TRY(list, args.any("notifications"));
            if (!list.is_array())
                return tl::unexpected(
                    args.error("notifications", "expected a list of notifications"));
            // Stops at the first entry that fails; entries shown before it stay shown.
            for (const auto& options : list) {
                TRY(id, show(options, args, "notifications"));
                (void)id;
            }
            return Json();
        });
        add("register_action_types", [this](AppHandle&, Invoke&, const Args& args) -> Result<Json> {
            TRY(types, args.any("types"));
            return register_action_types(types, args);
        });
        add("register_listener", [this](AppHandle&, Invoke&, const Args& args) -> Result<Json> {
            TRY(event, args.text("event"));
            TRY(handler, args.channel("handler"));
            // The same channel registered twice is kept twice and gets each payload twice.
            listeners_[event].push_back(handler);
            return Json();
        });
        // Every notification shows at once: nothing is ever pending.
        add("get_pending",
            [](AppHandle&, Invoke&, const Args&) -> Result<Json> { return Json::array(); });
        add("cancel", [](AppHandle&, Invoke&, const Args& args) -> Result<Json> {
            TRY(ids, args.any("notifications"));
            if (!ids.is_array())
                return tl::unexpected(
                    args.error("notifications", "expected a list of notification ids"));
            return Json();
        });
        add("get_active", [this](AppHandle&, Invoke&, const Args&) -> Result<Json> {
            Json list = Json::array();
            // Options come out in id order, as the page gave them, with the id added.
            for (const auto& [id, shown] : active_) list.push_back(shown.options);
            return list;
        });
        add("remove_active", [this](AppHandle&, Invoke&, const Args& args) -> Result<Json> {
            TRY(list, args.any("notifications"));
            return remove_active(list, args);
        });
        add("create_channel", [this](AppHandle&, Invoke& call, const Args& args) -> Result<Json> {
            TRY(id, args.text("id"));
            TRY(name, args.text("name"));
            const auto* body = std::get_if<Json>(&call.body);
            // The whole call body is stored when it is an object; the same id replaces the earlier
            // channel.
            channels_[id] = body && body->is_object() ? *body : Json{{"id", id}, {"name", name}};
            return Json();
        });
        add("delete_channel", [this](AppHandle&, Invoke&, const Args& args) -> Result<Json> {
            TRY(id, args.text("id"));
            channels_.erase(id);
            return Json();
        });
        add("list_channels", [this](AppHandle&, Invoke&, const Args&) -> Result<Json> {
            Json list = Json::array();
            for (const auto& [id, channel] : channels_) list.push_back(channel);
            return list;
        });
    }

  private:
    Result<Json> register_action_types(const Json& types, const Args& args) {
        if (!types.is_array())
            return tl::unexpected(args.error("types", "expected a list of action types"));
        // Types stored before a malformed one stay registered.
        for (const auto& type : types) {
            if (!type.is_object() || !type.contains("id") || !type["id"].is_string())
                return tl::unexpected(args.error("types", "an action type needs a text `id`"));
            std::vector<std::pair<std::string, std::string>> actions;
            // Missing or non-list actions give the type an empty action list.
            if (auto it = type.find("actions"); it != type.end() && it->is_array()) {
                for (const auto& action : *it) {
                    if (!action.is_object() || !action.contains("id") || !action["id"].is_string())
                        return tl::unexpected(args.error("types", "an action needs a text `id`"));
                    auto id = action["id"].get<std::string>();
                    auto title = action.find("title");
                    if (title != action.end() && !title->is_string())
                        return tl::unexpected(
                            args.error("types", "an action's `title` must be a text"));
                    // An action without a title shows its id.
                    actions.emplace_back(id,
                                         title == action.end() ? id : title->get<std::string>());
                }
            }
            // Registering a type id again replaces its actions.
            action_types_[type["id"].get<std::string>()] = std::move(actions);
        }
        return Json();
    }

    Result<Json> remove_active(const Json& list, const Args& args) {
        if (!list.is_array())
            return tl::unexpected(args.error("notifications", "expected a list of notifications"));
        for (const auto& item : list) {
            // An entry may be the id itself or an object carrying it.
            const Json& id = item.is_object() && item.contains("id") ? item["id"] : item;
            if (!id.is_number_integer())
                return tl::unexpected(args.error("notifications", "expected notification ids"));
            auto it = active_.find(id.get<std::int64_t>());
            if (it == active_.end()) continue;
            if (service_) {
                // A failed close stops the loop: this entry and later ones stay active.
                if (auto closed = service_->close(it->second.service_id); !closed)
                    return tl::unexpected(closed.error());
            }
            active_.erase(it);
        }
        return Json();
    }

    // Shows the notification of `given` (the argument `key`); answers its id.
    Result<std::int64_t> show(const Json& given, const Args& args, std::string_view key) {
        auto error = [&](std::string_view what) { return tl::unexpected(args.error(key, what)); };
        Json options = given;
        if (!options.is_object()) return error("expected notification options");
        auto title = options.find("title");
        if (title == options.end() || !title->is_string())
            return error("a notification needs a text `title`");
        auto text = [&](const char* key) {
            auto it = options.find(key);
            return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        std::int64_t id = 0;
        // A given integer id is used as is; otherwise the id is one above the last generated,
        // skipping ids still active: last_id_ 3 with 4 active gives 5.
        if (auto it = options.find("id"); it != options.end() && !it->is_null()) {
            if (!it->is_number_integer()) return error("a notification's `id` must be an integer");
            id = it->get<std::int64_t>();
        } else {
            id = last_id_ + 1;
            while (active_.count(id)) ++id;
            // Written into the options so get_active and the shown event carry the id.
            options["id"] = id;
        }
        if (!allowed_icon(text("icon")))
            return error(
                "a notification's `icon` must be an icon name or a file of the client's own");
        platform::NotificationRequest request{*title, text("body"), text("icon"), {}};
        // An unknown or missing actionTypeId shows no actions.
        if (auto type = action_types_.find(text("actionTypeId")); type != action_types_.end())
            request.actions = type->second;

        // Connecting waits for the first show; if it fails, nothing has changed yet.
        auto service = connected();
        if (!service) return tl::unexpected(service.error());
        // The same id shown again replaces the earlier notification.
        if (auto old = active_.find(id); old != active_.end()) {
            (void)(*service)->close(old->second.service_id);
            active_.erase(old);
        }
        auto service_id = (*service)->show(request);
        // When showing fails, an earlier notification with the same id is already closed and gone
        // from the active list.
        if (!service_id) return tl::unexpected(service_id.error());
        active_[id] = Shown{*service_id, options};
        // Only a generated id moves last_id_; `given` is read because options now always holds an
        // id.
        if (!given.contains("id") || given["id"].is_null()) last_id_ = id;
        // Sent only after the notification is stored, so a listener that asks for the active list
        // finds it.
        deliver(kShownEvent, options);
        return id;
    }

    // The first call connects and keeps the service; later calls reuse it.
    Result<platform::NotificationService*> connected() {
        if (service_) return service_.get();
        platform::NotificationHandlers handlers;
        // An action on a notification no longer in the active list sends nothing.
        handlers.on_action = [this](std::uint32_t service_id, std::string action) {
            for (const auto& [id, shown] : active_)
                if (shown.service_id == service_id) {
                    deliver(kActionEvent,
                            Json{{"actionId", action}, {"notification", shown.options}});
                    return;
                }
        };
        handlers.on_closed = [this](std::uint32_t service_id) {
            // Every entry with that service id leaves the active list.
            std::erase_if(active_,
                          [&](const auto& entry) { return entry.second.service_id == service_id; });
        };
        auto service = platform::connect_notification_service(
            std::move(handlers), platform::test_setting("TAVRIX_TEST_NOTIFICATION_BUS"));
        if (!service) return tl::unexpected(service.error());
        service_ = std::move(*service);
        return service_.get();
    }

    void deliver(const std::string& event, const Json& payload) {
        auto it = listeners_.find(event);
        if (it == listeners_.end()) return;
        // Dumped once for all channels; a channel whose send fails is dropped, so it is not tried
        // again.
        const auto text = payload.dump();
        std::erase_if(it->second, [&](const Channel& channel) {
            return !channel.send(
                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        });
    }

    // Null until the first notification is shown.
    std::unique_ptr<platform::NotificationService> service_;
    std::map<std::string, std::vector<Channel>> listeners_;
    // Action type id to its (action id, title) pairs, in the order given.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> action_types_;
    std::map<std::string, Json> channels_;
    // Keyed by the page's id, not the service's.
    std::map<std::int64_t, Shown> active_;
    // The last generated id, the start for the next one.
    std::int64_t last_id_ = 0;
};

}  // namespace

std::unique_ptr<Plugin> notification() {
    return std::make_unique<NotificationPlugin>();
}

}  // namespace atrium::plugins
