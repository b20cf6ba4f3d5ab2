/*
 * Always fails to connect and ignores its arguments: the fake desktop offers no notification
 * service.
 */
#include "platform/Notifications.h"

namespace platform {

Result<std::unique_ptr<NotificationService>> connect_notification_service(
    NotificationHandlers, const std::optional<std::string>&) {
    return fail(
        "the desktop notification service (org.freedesktop.Notifications) is not available: the "
        "fake desktop has "
        "none");
}

}  // namespace platform
