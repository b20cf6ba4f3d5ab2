// The client's command authority in the real web view: the page in "main" reaches a granted
// framework command and is refused one outside the grants; a page in a window whose label no
// grant names reaches the client's own commands and no framework command; a page from another
// origin (an HTTP server of the test on 127.0.0.1) is refused the client's own commands.
// The local pages report through a command; the remote page, which may call nothing, posts
// its results back to the server it came from.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "atrium/App.h"
#include "support/LoopbackHttpServer.h"
#include "support/PageApp.h"

namespace {

using atrium::Json;
using namespace std::chrono_literals;

// Calls each named command and answers {name: {ok} or {error}}.
constexpr const char* kProbeScript = R"js(
async function probe(calls) {
  const r = {};
  for (const [name, args] of calls) {
    try { r[name] = { ok: await window.__ATRIUM__.invoke(name, args) }; }
    catch (e) { r[name] = { error: e }; }
  }
  return r;
}
)js";

std::string local_page(const std::string& calls, const std::string& report_command) {
    return std::string("<!doctype html><html><body><script>") + kProbeScript + "probe(" + calls +
           ").then((r) => window.__ATRIUM__.invoke('" + report_command +
           "', r));</script></body></html>";
}

std::string remote_page() {
    return std::string("<!doctype html><html><body><script>") + kProbeScript +
           R"js(probe([["start_local_recording", {}], ["plugin:window|show", {}],
                       ["plugin:__atrium_channel__|fetch", {}]])
  .then((r) => { r.hasApi = !!window.__ATRIUM__;
                 return fetch("/report", { method: "POST", body: JSON.stringify(r) }); });
</script></body></html>)js";
}

struct Reports {
    std::mutex mutex;  // guards all below
    Json main, unlisted, remote;
    std::vector<std::string> seen;  // own commands that reached the handler
};

TEST(PageAcl, TheClientsAuthorityDecidesByWindowAndOrigin) {
    Reports reports;
    std::optional<atrium::AppHandle> handle;
    testing_support::LoopbackHttpServer server(
        [page = remote_page()](const std::string&) { return page; },
        [&](const std::string&, std::string body) {
            std::lock_guard guard(reports.mutex);
            reports.remote = Json::parse(body, nullptr, false);
            handle->exit(0);
        });
    ASSERT_NE(server.port(), 0) << "no loopback port for the remote page";
    const std::string remote_url = server.url("/remote.html");

    auto context = testing_support::page_app_context(
        "test.page-acl",
        {{"/index.html",
          local_page(R"([["plugin:window|show", {}], ["plugin:window|set_title", {title: "x"}]])",
                     "test_report_main")},
         {"/unlisted.html", local_page(R"([["test_own", {}], ["plugin:window|show", {}],
                                          ["plugin:app|version", {}]])",
                                       "test_report_unlisted")}});
    ASSERT_TRUE(context) << context.error().text;

    atrium::Builder builder;
    builder.invoke_handler([&](atrium::AppHandle& app, atrium::Invoke& call) {
        {
            std::lock_guard guard(reports.mutex);
            reports.seen.push_back(call.command);
            if (call.command == "test_report_main") reports.main = std::get<Json>(call.body);
            if (call.command == "test_report_unlisted")
                reports.unlisted = std::get<Json>(call.body);
        }
        if (call.command == "test_own") {
            call.responder.resolve(call.window_label);
        } else if (call.command == "test_report_main") {
            call.responder.resolve(nullptr);
            atrium::WindowSettings unlisted;
            unlisted.label = "unlisted";
            unlisted.url = "unlisted.html";
            if (auto made = app.create_window(unlisted); !made) {
                ADD_FAILURE() << made.error().text;
                app.exit(4);
            }
        } else if (call.command == "test_report_unlisted") {
            call.responder.resolve(nullptr);
            (void)app.get_webview_window("main")->eval("location.href = '" + remote_url + "'");
        } else {
            return false;
        }
        return true;
    });
    auto app = builder.build(std::move(*context));
    ASSERT_TRUE(app) << app.error().text;
    handle = app->handle();
    auto code = testing_support::run_with_limit(*app);
    ASSERT_TRUE(code);
    std::lock_guard guard(reports.mutex);
    EXPECT_EQ(*code, 0) << "the pages did not all report within 60 s; main: " << reports.main
                        << ", unlisted: " << reports.unlisted;

    EXPECT_EQ(reports.main["plugin:window|show"], (Json{{"ok", nullptr}}));
    EXPECT_EQ(reports.main["plugin:window|set_title"],
              (Json{{"error", "Command plugin:window|set_title not allowed by ACL"}}));

    EXPECT_EQ(reports.unlisted["test_own"], (Json{{"ok", "unlisted"}}));
    EXPECT_EQ(reports.unlisted["plugin:window|show"],
              (Json{{"error", "Command plugin:window|show not allowed by ACL"}}));
    EXPECT_EQ(reports.unlisted["plugin:app|version"],
              (Json{{"error", "Command plugin:app|version not allowed by ACL"}}));

    EXPECT_EQ(reports.remote["hasApi"], true) << "the remote page must be able to try";
    EXPECT_EQ(reports.remote["start_local_recording"],
              (Json{{"error", "Command start_local_recording not allowed by ACL"}}));
    EXPECT_EQ(reports.remote["plugin:window|show"],
              (Json{{"error", "Command plugin:window|show not allowed by ACL"}}));
    // The channel-data fetch passes the authority; no group of that name serves plain calls.
    EXPECT_EQ(reports.remote["plugin:__atrium_channel__|fetch"],
              (Json{{"error", "Command fetch not found"}}));
    EXPECT_EQ(std::count(reports.seen.begin(), reports.seen.end(), "start_local_recording"), 0)
        << "a refused call never reaches the handler";
}

}  // namespace
