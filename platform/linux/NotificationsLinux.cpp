// The notification service over GDBus. Signals are subscribed from the main thread, so GLib
// delivers them through the main loop. Only the current owner of the service's name is heard:
// anyone on the bus can send a signal that looks like the service's. Body text is escaped for
// a service that reads it as markup.
#include <gio/gio.h>

#include <optional>
#include <string>

#include "platform/Notifications.h"

namespace platform {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kAppName = "Tavrix";
// A service that does not answer within this time counts as missing.
constexpr int kCallTimeoutMs = 5000;
// An expire_timeout of -1 leaves the display time to the notification server.
constexpr gint32 kDefaultExpiry = -1;

std::string unavailable(const std::string& reason) {
    return "the desktop notification service (" + std::string(kName) +
           ") is not available: " + reason;
}

// Takes ownership of error and frees it, returning its message without the remote D-Bus error name
// prefix; a null error gives "unknown error".
std::string take_message(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) {
        g_dbus_error_strip_remote_error(error);
        text = error->message;
        g_error_free(error);
    }
    return text;
}

// The unique bus name that owns the service's name now, if any.
std::optional<std::string> name_owner(GDBusConnection* bus) {
    // Any failure, including a name nobody owns, yields no owner; the error itself is discarded.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", kName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, nullptr);
    if (!reply) return std::nullopt;
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    // owner points into reply, so it is copied before reply is released.
    std::string text = owner;
    g_variant_unref(reply);
    return text;
}

class GdbusNotifications final : public NotificationService {
  public:
    // owner_ is filled synchronously here, and the name watch below keeps it current afterwards;
    // until an owner is known, on_signal ignores every signal.
    GdbusNotifications(GDBusConnection* bus, NotificationHandlers handlers)
        : bus_(bus), handlers_(std::move(handlers)), owner_(name_owner(bus)) {
        action_ = g_dbus_connection_signal_subscribe(bus_, kName, kInterface, "ActionInvoked",
                                                     kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                     &on_signal, this, nullptr);
        closed_ = g_dbus_connection_signal_subscribe(bus_, kName, kInterface, "NotificationClosed",
                                                     kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                     &on_signal, this, nullptr);
        // on_owner and on_no_owner keep owner_ and the markup cache matched to whichever process
        // holds the name.
        watch_ = g_bus_watch_name_on_connection(bus_, kName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                &on_owner, &on_no_owner, this, nullptr);
    }
    // The watch and subscriptions hold this as user data, so they are removed before the bus
    // reference taken over from connect_notification_service is dropped.
    ~GdbusNotifications() override {
        g_bus_unwatch_name(watch_);
        g_dbus_connection_signal_unsubscribe(bus_, action_);
        g_dbus_connection_signal_unsubscribe(bus_, closed_);
        g_object_unref(bus_);
    }

    // Actions go out as a flat list of key then label, the order the Notify call takes;
    // replaces_id 0 asks for a new notification and the hints stay empty.
    Result<std::uint32_t> show(const NotificationRequest& request) override {
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        for (const auto& [key, label] : request.actions) {
            g_variant_builder_add(&actions, "s", key.c_str());
            g_variant_builder_add(&actions, "s", label.c_str());
        }
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        // The body is escaped only for a service that reads markup; otherwise it is sent as it is.
        gchar* escaped = reads_markup() ? g_markup_escape_text(request.body.c_str(), -1) : nullptr;
        GVariant* args = g_variant_new(
            "(susssasa{sv}i)", kAppName, 0u, request.icon.c_str(), request.title.c_str(),
            escaped ? escaped : request.body.c_str(), &actions, &hints, kDefaultExpiry);
        // g_variant_new copies strings for "s", so the escaped text is no longer needed once args
        // exists.
        g_free(escaped);
        GError* error = nullptr;
        // args is a floating reference that this call consumes; a service that is missing or
        // silent past kCallTimeoutMs gives a null reply.
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, kName, kPath, kInterface, "Notify", args, G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
        if (!reply) return fail(unavailable(take_message(error)));
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        // The server's id, the one close takes and that ActionInvoked and NotificationClosed
        // carry.
        return id;
    }

    Result<void> close(std::uint32_t id) override {
        GError* error = nullptr;
        // No reply type is checked: any reply counts as success.
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, kName, kPath, kInterface, "CloseNotification", g_variant_new("(u)", id), nullptr,
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
        if (!reply) return fail(unavailable(take_message(error)));
        g_variant_unref(reply);
        return {};
    }

  private:
    // Whether the service shows the body as markup ("body-markup" among its capabilities):
    // asked once per owner of the name.
    bool reads_markup() {
        // Only an answer that came back is cached; after a failed query the next show asks again.
        if (body_markup_) return *body_markup_;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, kName, kPath, kInterface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
        // A service that cannot tell is taken to read markup: escaped text shows plainly there.
        bool markup = reply == nullptr;
        if (reply) {
            GVariantIter* names = nullptr;
            const gchar* name = nullptr;
            g_variant_get(reply, "(as)", &names);
            while (g_variant_iter_loop(names, "&s", &name))
                if (g_strcmp0(name, "body-markup") == 0) markup = true;
            g_variant_iter_free(names);
            g_variant_unref(reply);
            // Remembered until the name changes hands, when on_owner or on_no_owner clear it.
            body_markup_ = markup;
        }
        return markup;
    }

    static void on_owner(GDBusConnection*, const gchar*, const gchar* owner, gpointer user) {
        auto* self = static_cast<GdbusNotifications*>(user);
        // A different process now owns the name, so its capabilities must be asked afresh.
        if (self->owner_ != owner) self->body_markup_.reset();
        self->owner_ = owner;
    }
    static void on_no_owner(GDBusConnection*, const gchar*, gpointer user) {
        auto* self = static_cast<GdbusNotifications*>(user);
        self->owner_.reset();
        self->body_markup_.reset();
    }

    static void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                          const gchar* signal, GVariant* parameters, gpointer user) {
        auto* self = static_cast<GdbusNotifications*>(user);
        // A signal whose sender is not the current unique owner of the name is dropped, as is any
        // signal arriving while no owner is known.
        if (!sender || !self->owner_ || *self->owner_ != sender) return;
        // The parameter type is checked first, so a signal with the wrong shape is ignored rather
        // than unpacked.
        if (g_strcmp0(signal, "ActionInvoked") == 0 &&
            g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
            guint32 id = 0;
            const gchar* action = nullptr;
            // "&s" borrows action from parameters, valid only while this callback runs.
            g_variant_get(parameters, "(u&s)", &id, &action);
            if (self->handlers_.on_action) self->handlers_.on_action(id, action);
        } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
                   g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
            guint32 id = 0, reason = 0;
            g_variant_get(parameters, "(uu)", &id, &reason);
            if (self->handlers_.on_closed) self->handlers_.on_closed(id);
        }
    }

    GDBusConnection* bus_;
    NotificationHandlers handlers_;
    guint action_ = 0;
    guint closed_ = 0;
    guint watch_ = 0;
    std::optional<std::string> owner_;  // the service's unique name; signals only from it
    std::optional<bool> body_markup_;   // of the current owner, once asked
};

}  // namespace

// With an address, connects straight to that bus as an authenticated message-bus client; otherwise
// uses the session bus.
Result<std::unique_ptr<NotificationService>> connect_notification_service(
    NotificationHandlers handlers, const std::optional<std::string>& bus_address) {
    GError* error = nullptr;
    GDBusConnection* bus = nullptr;
    if (bus_address) {
        bus = g_dbus_connection_new_for_address_sync(
            bus_address->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    } else {
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    }
    // Reached with error set by whichever connect call ran.
    if (!bus) return fail(unavailable("no session bus: " + take_message(error)));

    // Asks the bus whether anyone owns the name, so that a missing service is told at once.
    GVariant* owner = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &error);
    // The bus itself failed to answer, so the connection is dropped and its error reported.
    if (!owner) {
        g_object_unref(bus);
        return fail(unavailable(take_message(error)));
    }
    gboolean has_owner = FALSE;
    g_variant_get(owner, "(b)", &has_owner);
    g_variant_unref(owner);
    if (!has_owner) {
        // A service may still be started on demand by the bus (an activatable name).
        GVariant* activatable = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
            kCallTimeoutMs, nullptr, nullptr);
        bool can_start = false;
        // If the list cannot be fetched, the service counts as not startable.
        if (activatable) {
            GVariantIter* names = nullptr;
            const gchar* name = nullptr;
            g_variant_get(activatable, "(as)", &names);
            while (g_variant_iter_loop(names, "&s", &name))
                if (g_strcmp0(name, kName) == 0) can_start = true;
            g_variant_iter_free(names);
            g_variant_unref(activatable);
        }
        // Neither running nor startable, so the connection is released before failing.
        if (!can_start) {
            g_object_unref(bus);
            return fail(unavailable("no program on the session bus provides it"));
        }
    }
    // The bus reference passes to the service, which releases it in its destructor; for a name
    // only startable on demand, owner_ starts empty until the watch reports an owner.
    return std::unique_ptr<NotificationService>(new GdbusNotifications(bus, std::move(handlers)));
}

}  // namespace platform
