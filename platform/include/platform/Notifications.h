// The desktop's notification service (org.freedesktop.Notifications on the session bus):
// showing and closing notifications, and hearing which action the user chose.
//
// Threads: main thread only; the handlers are called on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Result.h"

namespace platform {

struct NotificationRequest {
    std::string title;
    std::string body;
    std::string icon;  // an icon name or an absolute path; may be empty
    // Action keys and their labels, shown as buttons by services that support them.
    std::vector<std::pair<std::string, std::string>> actions;
};

struct NotificationHandlers {
    std::function<void(std::uint32_t id, std::string action)> on_action;
    std::function<void(std::uint32_t id)> on_closed;
};

class NotificationService {
  public:
    virtual ~NotificationService() = default;
    // Shows a notification; answers the service's id of it.
    [[nodiscard]] virtual Result<std::uint32_t> show(const NotificationRequest& request) = 0;
    [[nodiscard]] virtual Result<void> close(std::uint32_t id) = 0;
};

// Connects to the service on the session bus, or on the bus at `bus_address` when given.
// Fails with a clear text when there is no bus or no service on it.
[[nodiscard]] Result<std::unique_ptr<NotificationService>> connect_notification_service(
    NotificationHandlers handlers, const std::optional<std::string>& bus_address);

}  // namespace platform
