/*
 * Serves the StatusNotifierWatcher interface on the session bus from a thread that runs its own
 * GLib main context, records the item that registers with it, and lets the test thread query that
 * item over synchronous D-Bus calls. The constructor blocks until the bus is joined, the object is
 * registered and the name is requested. The destructor quits the loop, joins the thread and then
 * releases the name. The item's bus name and object path are the only state shared between the
 * serving thread and callers; they sit behind a mutex, and a later registration replaces an
 * earlier one. menu and click first read the item's "Menu" property to find the object path of its
 * dbusmenu.
 */
#include "support/TrayWatcher.h"

#include <gio/gio.h>

#include <future>
#include <mutex>
#include <thread>

namespace testing_support {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Timeout for each synchronous call made here, so an item that never answers fails that call after
// five seconds instead of hanging the test.
constexpr int kCallTimeoutMs = 5000;

// Parsed once in the constructor; only its first interface is registered, and every property is
// read-only, so the vtable needs no setter.
constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

struct TrayWatcher::Impl {
    // The loop runs on the serving thread, where this context is pushed as the thread default
    // before registration, so on_call and on_get are dispatched on that thread.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    // Stays null when no session bus can be reached; then nothing registers, the item name stays
    // empty and every query answers none.
    GDBusConnection* bus = nullptr;
    // Zero until the object is registered; checked before unregistering when the loop ends.
    guint registration = 0;
    guint owner = 0;
    std::thread thread;

    mutable std::mutex mutex;  // guards item_name and item_path
    std::string item_name, item_path;

    // Copies the pair under the lock, so callers get a consistent name and path without holding
    // the lock across D-Bus calls.
    std::pair<std::string, std::string> item() const {
        std::lock_guard guard(mutex);
        return {item_name, item_path};
    }

    // Only RegisterStatusNotifierItem records anything. An argument starting with '/' is taken as
    // the object path under the sender's unique name; any other non-empty argument is taken as a
    // bus name with the default path. For example, sender ":1.42" sending "/tray/icon" gives
    // (":1.42", "/tray/icon"), while sending "com.example.Tray" gives ("com.example.Tray",
    // "/StatusNotifierItem"). An empty string keeps the sender and the default path.
    static void on_call(GDBusConnection*, const char* sender, const char*, const char*,
                        const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const char* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            std::string name = sender, path = "/StatusNotifierItem";
            if (service && service[0] == '/')
                path = service;
            else if (service && service[0])
                name = service;
            {
                std::lock_guard guard(self->mutex);
                self->item_name = name;
                self->item_path = path;
            }
            // Name and path joined with no separator, e.g. ":1.42/StatusNotifierItem", the same
            // form that on_get lists.
            std::string announced = name + path;
            // A null destination broadcasts the signal to every listener.
            g_dbus_connection_emit_signal(self->bus, nullptr, kWatcherPath, kWatcherName,
                                          "StatusNotifierItemRegistered",
                                          g_variant_new("(s)", announced.c_str()), nullptr);
        }
        // Every method, RegisterStatusNotifierHost included, gets an empty reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // Any property other than the two named falls through to the item list, which holds at most
    // one entry. A host is always reported as registered, so a client behaves as if a panel were
    // present.
    static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*,
                            const char* property, GError**, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
            return g_variant_new_boolean(TRUE);
        if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        auto [name, path] = self->item();
        if (!name.empty()) g_variant_builder_add(&items, "s", (name + path).c_str());
        return g_variant_builder_end(&items);
    }

    // The error is dropped: a failed or mistyped call answers null, and on success the caller owns
    // the reply and must unref it.
    GVariant* call(const std::string& name, const std::string& path, const char* interface,
                   const char* method, GVariant* params, const char* reply_type) const {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, name.c_str(), path.c_str(), interface, method, params, G_VARIANT_TYPE(reply_type),
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
        if (error) g_error_free(error);
        return reply;
    }

    // Reads the property through org.freedesktop.DBus.Properties.Get. Only string and object-path
    // values give a result, so a successful call that returns any other type still answers none.
    std::optional<std::string> property(const std::string& prop) const {
        auto [name, path] = item();
        if (name.empty()) return std::nullopt;
        GVariant* reply = call(name, path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", kItemInterface, prop.c_str()), "(v)");
        if (!reply) return std::nullopt;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        std::optional<std::string> out;
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
            g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
            out = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        g_variant_unref(reply);
        return out;
    }
};

// The lambda captures `ready` by reference. That holds only because the constructor waits on it
// before returning.
TrayWatcher::TrayWatcher() : impl_(std::make_unique<Impl>()) {
    std::promise<void> ready;
    impl_->thread = std::thread([impl = impl_.get(), &ready] {
        // Must come before register_object, because GDBus dispatches the object's calls in the
        // context that is the thread default at registration.
        g_main_context_push_thread_default(impl->context);
        impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (impl->bus) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
            // Static, because the vtable must outlive the registration.
            static const GDBusInterfaceVTable vtable{Impl::on_call, Impl::on_get, nullptr, {}};
            impl->registration = g_dbus_connection_register_object(
                impl->bus, kWatcherPath, node->interfaces[0], &vtable, impl, nullptr, nullptr);
            g_dbus_node_info_unref(node);
            // The RequestName result is ignored. If another watcher already owns the name, the
            // do-not-queue flag leaves it there, yet the object stays registered on its path.
            GVariant* reply = g_dbus_connection_call_sync(
                impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName",
                g_variant_new("(su)", kWatcherName, 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
            if (reply) g_variant_unref(reply);
        }
        // Signalled even when the bus is unavailable, so the constructor never blocks forever.
        ready.set_value();
        g_main_loop_run(impl->loop);
        // Unregistered on the serving thread after the loop stops, before its context is popped.
        if (impl->bus && impl->registration)
            g_dbus_connection_unregister_object(impl->bus, impl->registration);
        g_main_context_pop_thread_default(impl->context);
    });
    // On return the name request has been answered, so a client started afterwards finds the
    // watcher.
    ready.get_future().wait();
}

// The loop is quit and the thread joined before the bus is touched, so no callback runs while the
// connection is released and freed.
TrayWatcher::~TrayWatcher() {
    g_main_loop_quit(impl_->loop);
    impl_->thread.join();
    if (impl_->bus) {
        GVariant* reply = g_dbus_connection_call_sync(
            impl_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ReleaseName", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
        g_object_unref(impl_->bus);
    }
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

// Nothing here clears the recorded item, so once true this stays true for the watcher's lifetime.
bool TrayWatcher::has_item() const {
    return !impl_->item().first.empty();
}

std::optional<std::string> TrayWatcher::item_property(const std::string& name) const {
    return impl_->property(name);
}

// Asks GetLayout for the root node (id 0), depth 1, with every property (an empty name list). In
// the "(u(ia{sv}av))" reply, child 1 is the root layout and that layout's child 2 is the array of
// children. Each child is a variant boxing "(ia{sv}av)"; its own children are not read. A missing
// key leaves the entry's default: empty label and type, enabled and visible true.
std::vector<TrayMenuEntry> TrayWatcher::menu() const {
    std::vector<TrayMenuEntry> out;
    auto menu_path = impl_->property("Menu");
    if (!menu_path) return out;
    GVariant* reply = impl_->call(
        impl_->item().first, *menu_path, "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!reply) return out;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        TrayMenuEntry entry;
        GVariant* props = nullptr;
        g_variant_get(child, "(i@a{sv}av)", &entry.id, &props, nullptr);
        GVariantDict dict;
        g_variant_dict_init(&dict, props);
        const char* text = nullptr;
        if (g_variant_dict_lookup(&dict, "label", "&s", &text)) entry.label = text;
        if (g_variant_dict_lookup(&dict, "type", "&s", &text)) entry.type = text;
        // Reset before each lookup, because the lookup writes the flag only when the key is
        // present.
        gboolean flag = TRUE;
        if (g_variant_dict_lookup(&dict, "enabled", "b", &flag)) entry.enabled = flag;
        flag = TRUE;
        if (g_variant_dict_lookup(&dict, "visible", "b", &flag)) entry.visible = flag;
        g_variant_dict_clear(&dict);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
        out.push_back(entry);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return out;
}

// Sends the dbusmenu Event "clicked" with int32 0 as data and timestamp 0. A true result means
// only that the call got a reply, not that `id` named an entry.
bool TrayWatcher::click(int id) const {
    auto menu_path = impl_->property("Menu");
    if (!menu_path) return false;
    GVariant* reply =
        impl_->call(impl_->item().first, *menu_path, "com.canonical.dbusmenu", "Event",
                    g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()");
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

}  // namespace testing_support
