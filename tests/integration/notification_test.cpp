// Notifications from a page in the real web view, through a stand-in of the desktop's
// notification service (org.freedesktop.Notifications) on a private bus: no service, then what
// reaches the service (the body escaped for a service that reads markup), an action back to the
// page's listener while a forged one from another bus client is ignored, the active list,
// channels, icons and action titles refused.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "atrium/App.h"
#include "atrium/Plugins.h"
#include "support/PageApp.h"
#include "support/Subprocess.h"

namespace {

using atrium::Json;
using namespace std::chrono_literals;

// The page sends once before the service starts, to get the "not available" error. It then starts
// the service, listens and registers the "call" action type. It sends notifications with page ids
// 7, 20 and 21 and one through show. A forged "decline" is sent before the real "accept" click,
// and the action promise resolves on the first event heard. It ends with the channel and
// invalid-argument cases.
constexpr const char* kPage =
    R"html(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const A = window.__ATRIUM__;
const N = A.notification;
async function settle(promise) {
  try { return { ok: await promise }; } catch (e) { return { error: e }; }
}
(async () => {
  const r = {};
  r.granted = await settle(N.isPermissionGranted());
  r.request = await settle(N.requestPermission());
  r.noService = await settle(N.sendNotification("hello"));
  await A.invoke("test_start_service");
  let heard;
  const action = new Promise((resolve) => (heard = resolve));
  const received = [];
  await N.onAction((event) => heard(event));
  await N.onNotificationReceived((n) => received.push(n.title));
  await N.registerActionTypes([{ id: "call", actions: [{ id: "accept", title: "Принять" }, { id: "decline", title: "Отклонить" }] }]);
  r.notify = await settle(N.sendNotification({ title: "Звонок", body: "Анна <b>звонит</b> & co", icon: "call-start", actionTypeId: "call", id: 7 }));
  r.show = await settle(N.show({ title: "Second" }));
  r.batch = await settle(N.batch([{ title: "b1", id: 20 }, { title: "b2", id: 21 }]));
  r.active = (await N.active()).map((n) => n.id);
  r.pending = await settle(N.pending());
  r.cancel = await settle(N.cancel([5]));
  await A.invoke("test_forge", { action: "decline" });
  await A.invoke("test_click", { action: "accept" });
  r.action = await action;
  r.removed = await settle(N.removeActive([{ id: 20 }]));
  r.activeAfter = (await N.active()).map((n) => n.id);
  await N.createChannel({ id: "calls", name: "Calls", importance: 4 });
  await N.createChannel({ id: "chat", name: "Chat" });
  await N.removeChannel("chat");
  r.channels = await settle(N.channels());
  r.permissionState = await settle(N.permissionState());
  r.noTitle = await settle(A.invoke("plugin:notification|notify", { options: { body: "no title" } }));
  r.foreignIcon = await settle(N.sendNotification({ title: "t", icon: "/etc/passwd" }));
  r.badTitle = await settle(N.registerActionTypes([{ id: "x", actions: [{ id: "a", title: 5 }] }]));
  r.received = received;
  await A.invoke("test_report", r);
})();
</script></body></html>)html";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)xml";

// The stand-in service, on a thread and main context of its own (the client calls it
// synchronously from its main thread).
class StandInService {
  public:
    explicit StandInService(std::string address) : address_(std::move(address)) {}
    // If start was never called there is no loop to stop. Otherwise the loop is quit and the
    // thread joined, and run releases the connection, loop and context on its own thread.
    ~StandInService() {
        if (!thread_.joinable()) return;
        g_main_loop_quit(loop_);
        thread_.join();
    }

    // Blocks until run has connected, registered the object and requested the name, so the
    // client's next notify finds the service. The local promise can be captured by reference
    // because this call waits for it.
    void start() {
        std::promise<void> ready;
        thread_ = std::thread([this, &ready] { run(ready); });
        ready.get_future().wait();
    }
    // Emits ActionInvoked to every listener from the service's own connection, the owner of the
    // name, unlike forge_action. The callback runs on the service's context. It frees the heap
    // pair itself, and emit_signal consumes the new floating GVariant.
    void invoke_action(std::uint32_t id, const std::string& action) {
        g_main_context_invoke(
            context_,
            +[](gpointer data) -> gboolean {
                auto* args = static_cast<std::pair<StandInService*, GVariant*>*>(data);
                g_dbus_connection_emit_signal(
                    args->first->bus_, nullptr, "/org/freedesktop/Notifications",
                    "org.freedesktop.Notifications", "ActionInvoked", args->second, nullptr);
                delete args;
                return G_SOURCE_REMOVE;
            },
            new std::pair<StandInService*, GVariant*>(this,
                                                      g_variant_new("(us)", id, action.c_str())));
    }
    // Returns copies under the lock, because on_call appends from the service thread.
    Json shown() {
        std::lock_guard guard(mutex_);
        return shown_;
    }
    Json closed() {
        std::lock_guard guard(mutex_);
        return closed_;
    }

  private:
    // The context, loop and connection are all created, used and destroyed on this thread. Pushing
    // the context as thread default makes the connection's method calls dispatch here.
    void run(std::promise<void>& ready) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        bus_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        // Static because the registered object keeps using the vtable after run returns to its
        // loop; only method calls are handled.
        static const GDBusInterfaceVTable vtable = {&StandInService::on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications",
                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
        GVariant* owned = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        // Only the call's completion matters; its reply is discarded.
        if (owned) g_variant_unref(owned);
        // Set only after the name request, which is what lets start return to a service that can
        // be found.
        ready.set_value();
        // Runs until the destructor quits the loop; the teardown below then undoes the setup in
        // reverse.
        g_main_loop_run(loop_);
        g_dbus_node_info_unref(node);
        g_object_unref(bus_);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    // Any method other than GetCapabilities and Notify is handled as CloseNotification, the only
    // remaining method in the introspection.
    static void on_call(GDBusConnection* bus, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer user) {
        auto* self = static_cast<StandInService*>(user);
        std::lock_guard guard(self->mutex_);
        if (g_strcmp0(method, "GetCapabilities") == 0) {
            // Advertising body-markup is why the test expects the client to escape <, > and & in
            // the body.
            const gchar* capabilities[] = {"actions", "body", "body-markup", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
        } else if (g_strcmp0(method, "Notify") == 0) {
            const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            guint32 replaces = 0;
            GVariantIter* actions = nullptr;
            GVariant* hints = nullptr;
            gint32 expiry = 0;
            // The &s strings borrow from parameters. The as iterator and the @a{sv} reference are
            // owned here, hence the free and unref below.
            g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary,
                          &body, &actions, &hints, &expiry);
            Json action_list = Json::array();
            const gchar* action = nullptr;
            while (g_variant_iter_loop(actions, "&s", &action)) action_list.push_back(action);
            g_variant_iter_free(actions);
            g_variant_unref(hints);
            self->shown_.push_back({{"app", app},
                                    {"icon", icon},
                                    {"summary", summary},
                                    {"body", body},
                                    {"actions", action_list}});
            // The id is the count after the append, so notifications get 1, 2, 3 and so on in
            // arrival order, and replaces is ignored.
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(u)", static_cast<guint32>(self->shown_.size())));
        } else {
            // Records the id and broadcasts NotificationClosed for it before replying.
            guint32 id = 0;
            g_variant_get(parameters, "(u)", &id);
            self->closed_.push_back(id);
            g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications",
                                          "org.freedesktop.Notifications", "NotificationClosed",
                                          g_variant_new("(uu)", id, 3u), nullptr);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    std::string address_;
    std::thread thread_;
    // Set on the service thread in run, and read by invoke_action and the destructor only after
    // start has returned.
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    std::mutex mutex_;  // guards shown_ and closed_
    Json shown_ = Json::array();
    Json closed_ = Json::array();
};

// Another client of the bus, which owns no name, sends ActionInvoked as the service would: to
// everyone and to each other client directly.
void forge_action(const std::string& address, std::uint32_t id, const std::string& action) {
    // A fresh connection that requests no name, so its signals come from a sender that is not the
    // service.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // On failure this returns from forge_action and fails the test; the app still runs.
    ASSERT_NE(bus, nullptr);
    // The empty string stands for a broadcast. The others are the unique names (those starting
    // with ':') of every other client, found through ListNames.
    std::vector<std::string> destinations{""};
    if (GVariant* names = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ListNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            nullptr)) {
        GVariantIter* iter = nullptr;
        const gchar* name = nullptr;
        g_variant_get(names, "(as)", &iter);
        while (g_variant_iter_loop(iter, "&s", &name))
            if (name[0] == ':' && g_strcmp0(name, g_dbus_connection_get_unique_name(bus)) != 0)
                destinations.push_back(name);
        g_variant_iter_free(iter);
        g_variant_unref(names);
    }
    // Sends the same forged signal as a broadcast and to each client directly. The page must still
    // hear only the service's "accept".
    for (const auto& to : destinations)
        g_dbus_connection_emit_signal(bus, to.empty() ? nullptr : to.c_str(),
                                      "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "ActionInvoked",
                                      g_variant_new("(us)", id, action.c_str()), nullptr);
    // Flushes so every forged message is written before the connection is dropped and the page
    // moves on to test_click.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

TEST(Notification, APageNotifiesThroughTheDesktopServiceAndHearsItsActions) {
    testing_support::TempDir dir;
    const std::string address = "unix:path=" + dir.path() + "/bus";
    testing_support::Subprocess bus({"/usr/bin/dbus-daemon",
                                     "--config-file=" TAVRIX_TEST_BUS_CONFIG, "--nofork",
                                     "--address=" + address});
    // The socket file appearing is taken as the daemon being ready to accept connections.
    ASSERT_TRUE(testing_support::wait_until(
        [&] { return access((dir.path() + "/bus").c_str(), F_OK) == 0; }, 10s));
    // Set for the run and removed right after it, so later tests see no trace of it.
    setenv("TAVRIX_TEST_NOTIFICATION_BUS", address.c_str(), 1);
    // Constructed but not started, so the page's first send finds no owner of the name and gets
    // the noService error.
    StandInService service(address);

    auto context = testing_support::page_app_context("test.notification", {{"/index.html", kPage}});
    ASSERT_TRUE(context) << context.error().text;
    // Adds the notification API script, which the page reaches as A.notification.
    context->global_api_scripts.push_back(atrium::scripts::kApiNotificationJs);
    Json report;
    atrium::Builder builder;
    builder.plugin(atrium::plugins::notification());
    // Returns false for any command other than the four test commands; resolving with null follows
    // only for those four.
    builder.invoke_handler([&](atrium::AppHandle& app, atrium::Invoke& call) {
        const auto& body = std::get<Json>(call.body);
        if (call.command == "test_start_service") {
            // Runs on the app's thread and blocks it until the name is requested.
            service.start();
        } else if (call.command == "test_forge") {
            forge_action(address, 1, body["action"].get<std::string>());
        } else if (call.command == "test_click") {
            service.invoke_action(1, body["action"].get<std::string>());
        } else if (call.command == "test_report") {
            report = body;
            app.exit(0);
        } else {
            return false;
        }
        call.responder.resolve(nullptr);
        return true;
    });
    auto app = builder.build(std::move(*context));
    ASSERT_TRUE(app) << app.error().text;
    auto code = testing_support::run_with_limit(*app);
    // Unset before the assertions, so a failed ASSERT cannot leave it set.
    unsetenv("TAVRIX_TEST_NOTIFICATION_BUS");
    ASSERT_TRUE(code);
    ASSERT_EQ(*code, 0) << "the page did not report within 60 s";

    const auto& r = report;
    EXPECT_EQ(r["granted"], Json::parse(R"({"ok":true})"));
    EXPECT_EQ(r["request"], Json::parse(R"({"ok":"granted"})"));
    EXPECT_EQ(r["permissionState"], Json::parse(R"({"ok":"granted"})"));
    EXPECT_NE(
        r["noService"].value("error", "").find("org.freedesktop.Notifications) is not available"),
        std::string::npos)
        << r["noService"];
    EXPECT_EQ(r["notify"], Json::parse(R"({"ok":null})"));
    EXPECT_EQ(r["show"], Json::parse(R"({"ok":1})"));
    EXPECT_EQ(r["batch"], Json::parse(R"({"ok":null})"));
    EXPECT_EQ(r["active"], Json::parse("[1,7,20,21]"));
    EXPECT_EQ(r["pending"], Json::parse(R"({"ok":[]})"));
    EXPECT_EQ(r["cancel"], Json::parse(R"({"ok":null})"));
    // The forged "decline" reached the page first, and the listener keeps only the first event.
    // "accept" here therefore means the forged signal was ignored.
    EXPECT_EQ(r["action"]["actionId"], "accept") << "the forged action is not heard";
    // Shows the client mapping service id 1 back to the page's own id 7 and its title.
    EXPECT_EQ(r["action"]["notification"]["id"], 7);
    EXPECT_EQ(r["action"]["notification"]["title"], "Звонок");
    EXPECT_EQ(r["removed"], Json::parse(R"({"ok":null})"));
    EXPECT_EQ(r["activeAfter"], Json::parse("[1,7,21]"));
    EXPECT_EQ(r["channels"],
              Json::parse(R"({"ok":[{"id":"calls","name":"Calls","importance":4}]})"));
    EXPECT_EQ(r["noTitle"]["error"],
              "invalid args `options` for command `notify`: a notification needs a text `title`");
    EXPECT_EQ(r["foreignIcon"]["error"],
              "invalid args `options` for command `notify`: a notification's `icon` must be an "
              "icon name or a file of the client's own");
    EXPECT_EQ(r["badTitle"]["error"],
              "invalid args `types` for command `register_action_types`: an action's `title` "
              "must be a text");
    // The page's received listener saw all four notifications, in the order they were sent.
    EXPECT_EQ(r["received"], Json::parse(R"(["Звонок","Second","b1","b2"])"));

    const auto shown = service.shown();
    ASSERT_EQ(shown.size(), 4u) << shown.dump();
    // The body arrives escaped because the service reads markup. Actions are sent as flat id and
    // title pairs from the registered "call" type.
    EXPECT_EQ(shown[0], Json::parse(R"({"app":"Tavrix","icon":"call-start","summary":"Звонок",
                        "body":"Анна &lt;b&gt;звонит&lt;/b&gt; &amp; co",
                                        "actions":["accept","Принять","decline","Отклонить"]})"));
    EXPECT_EQ(shown[3]["summary"], "b2");
    // Service ids follow arrival order: notify 1, show 2, b1 3, b2 4. Removing page id 20 (b1)
    // therefore closes service id 3.
    EXPECT_EQ(service.closed(), Json::parse("[3]"))
        << "removing id 20 closes the service's third notification";
}

}  // namespace
