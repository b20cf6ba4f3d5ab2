// "notification": notifications through the desktop's notification service. Every notification
// shows at once (nothing is scheduled, so the pending list stays empty); the active list holds
// those the service has not closed yet. Action types and channels are kept for the run.
// Everything here runs on the main thread, the service's signals included.
#include <map>
#include <memory>

#include "atrium/Args.h"
#include "atrium/Plugins.h"
#include "platform/Notifications.h"
#include "platform/TestSettings.h"

namespace atrium::plugins {
namespace {

constexpr const char* kActionEvent = "actionPerformed";
constexpr const char* kShownEvent = "notification";

struct Shown {
    std::uint32_t service_id = 0;
    Json options;  // as the page gave them, with its id
};

class NotificationPlugin final : public Plugin {
  public:
    std::string name() const override { return "notification"; }

    bool handle_command(AppHandle& app, std::string_view command, Invoke& call) override {
        auto result = run(app, command, call);
        if (!result) return false;
        if (**result)
            call.responder.resolve(***result);
        else
            call.responder.reject((**result).error().text);
        return true;
    }

  private:
    using Answer = Result<Json>;

    // No value when the plugin has no such command.
    std::optional<std::optional<Answer>> run(AppHandle& app, std::string_view command,
                                             Invoke& call) {
        ArgReader args(app, call, command);
        auto error = [&](std::string_view key, std::string_view what) -> Answer {
            return platform::fail("invalid args `" + std::string(key) + "` for command `" +
                                  std::string(command) + "`: " + std::string(what));
        };
        if (command == "is_permission_granted") return Answer(true);
        if (command == "request_permission" || command == "permission_state" ||
            command == "check_permissions")
            return Answer("granted");
        if (command == "notify" || command == "show") {
            auto options = args.any("options");
            if (!options) return Answer(tl::unexpected(options.error()));
            auto id = show(*options, [&](std::string_view what) { return error("options", what); });
            if (!id) return Answer(tl::unexpected(id.error()));
            return command == "show" ? Answer(*id) : Answer(Json());
        }
        if (command == "batch") {
            auto list = args.any("notifications");
            if (!list) return Answer(tl::unexpected(list.error()));
            if (!list->is_array())
                return error("notifications", "expected a list of notifications");
            for (const auto& options : *list)
                if (auto id =
                        show(options,
                             [&](std::string_view what) { return error("notifications", what); });
                    !id)
                    return Answer(tl::unexpected(id.error()));
            return Answer(Json());
        }
        if (command == "register_action_types") {
            auto types = args.any("types");
            if (!types) return Answer(tl::unexpected(types.error()));
            if (!types->is_array()) return error("types", "expected a list of action types");
            for (const auto& type : *types) {
                if (!type.is_object() || !type.contains("id") || !type["id"].is_string())
                    return error("types", "an action type needs a text `id`");
                std::vector<std::pair<std::string, std::string>> actions;
                if (auto it = type.find("actions"); it != type.end() && it->is_array()) {
                    for (const auto& action : *it) {
                        if (!action.is_object() || !action.contains("id") ||
                            !action["id"].is_string())
                            return error("types", "an action needs a text `id`");
                        auto title = action.value("title", action["id"].get<std::string>());
                        actions.emplace_back(action["id"].get<std::string>(), title);
                    }
                }
                action_types_[type["id"].get<std::string>()] = std::move(actions);
            }
            return Answer(Json());
        }
        if (command == "register_listener") {
            auto event = args.text("event");
            if (!event) return Answer(tl::unexpected(event.error()));
            auto handler = args.channel("handler");
            if (!handler) return Answer(tl::unexpected(handler.error()));
            listeners_[*event].push_back(*handler);
            return Answer(Json());
        }
        if (command == "get_pending") return Answer(Json::array());
        if (command == "cancel") {
            auto ids = args.any("notifications");
            if (!ids) return Answer(tl::unexpected(ids.error()));
            if (!ids->is_array())
                return error("notifications", "expected a list of notification ids");
            return Answer(Json());  // nothing is ever pending
        }
        if (command == "get_active") {
            Json list = Json::array();
            for (const auto& [id, shown] : active_) list.push_back(shown.options);
            return Answer(std::move(list));
        }
        if (command == "remove_active") {
            auto list = args.any("notifications");
            if (!list) return Answer(tl::unexpected(list.error()));
            if (!list->is_array())
                return error("notifications", "expected a list of notifications");
            for (const auto& item : *list) {
                const Json& id = item.is_object() && item.contains("id") ? item["id"] : item;
                if (!id.is_number_integer())
                    return error("notifications", "expected notification ids");
                auto it = active_.find(id.get<std::int64_t>());
                if (it == active_.end()) continue;
                if (service_)
                    if (auto closed = service_->close(it->second.service_id); !closed)
                        return Answer(tl::unexpected(closed.error()));
                active_.erase(it);
            }
            return Answer(Json());
        }
        if (command == "create_channel") {
            auto id = args.text("id");
            if (!id) return Answer(tl::unexpected(id.error()));
            auto name = args.text("name");
            if (!name) return Answer(tl::unexpected(name.error()));
            auto body = std::get_if<Json>(&call.body);
            channels_[*id] = body && body->is_object() ? *body : Json{{"id", *id}, {"name", *name}};
            return Answer(Json());
        }
        if (command == "delete_channel") {
            auto id = args.text("id");
            if (!id) return Answer(tl::unexpected(id.error()));
            channels_.erase(*id);
            return Answer(Json());
        }
        if (command == "list_channels") {
            Json list = Json::array();
            for (const auto& [id, channel] : channels_) list.push_back(channel);
            return Answer(std::move(list));
        }
        return std::nullopt;
    }

    template <typename Error>
    Result<std::int64_t> show(const Json& given, Error error) {
        Json options = given;
        if (!options.is_object())
            return tl::unexpected(error("expected notification options").error());
        auto title = options.find("title");
        if (title == options.end() || !title->is_string())
            return tl::unexpected(error("a notification needs a text `title`").error());
        auto text = [&](const char* key) {
            auto it = options.find(key);
            return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        std::int64_t id = 0;
        if (auto it = options.find("id"); it != options.end() && !it->is_null()) {
            if (!it->is_number_integer())
                return tl::unexpected(error("a notification's `id` must be an integer").error());
            id = it->get<std::int64_t>();
        } else {
            id = last_id_ + 1;
            while (active_.count(id)) ++id;
            options["id"] = id;
        }
        platform::NotificationRequest request{*title, text("body"), text("icon"), {}};
        if (auto type = action_types_.find(text("actionTypeId")); type != action_types_.end())
            request.actions = type->second;

        auto service = connected();
        if (!service) return tl::unexpected(service.error());
        // The same id shown again replaces the earlier notification.
        if (auto old = active_.find(id); old != active_.end()) {
            (void)(*service)->close(old->second.service_id);
            active_.erase(old);
        }
        auto service_id = (*service)->show(request);
        if (!service_id) return tl::unexpected(service_id.error());
        active_[id] = Shown{*service_id, options};
        if (!given.contains("id") || given["id"].is_null()) last_id_ = id;
        deliver(kShownEvent, options);
        return id;
    }

    Result<platform::NotificationService*> connected() {
        if (service_) return service_.get();
        platform::NotificationHandlers handlers;
        handlers.on_action = [this](std::uint32_t service_id, std::string action) {
            for (const auto& [id, shown] : active_)
                if (shown.service_id == service_id) {
                    deliver(kActionEvent,
                            Json{{"actionId", action}, {"notification", shown.options}});
                    return;
                }
        };
        handlers.on_closed = [this](std::uint32_t service_id) {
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
        const auto text = payload.dump();
        std::erase_if(it->second, [&](const Channel& channel) {
            return !channel.send(
                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        });
    }

    std::unique_ptr<platform::NotificationService> service_;
    std::map<std::string, std::vector<Channel>> listeners_;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> action_types_;
    std::map<std::string, Json> channels_;
    std::map<std::int64_t, Shown> active_;
    std::int64_t last_id_ = 0;
};

}  // namespace

std::unique_ptr<Plugin> notification() {
    return std::make_unique<NotificationPlugin>();
}

}  // namespace atrium::plugins
