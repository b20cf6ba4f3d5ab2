// The client's command authority in the real web view: the page in "main" reaches a granted
// framework command and is refused one outside the grants; a page in a window whose label no
// grant names reaches the client's own commands and no framework command. (A page of another
// origin never shows in an application window: see content_boundary_test.cpp.)
#include <gtest/gtest.h>

#include <mutex>

#include "atrium/App.h"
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

struct Reports {
    std::mutex mutex;  // guards all below
    Json main, unlisted;
    std::vector<std::string> seen;  // own commands that reached the handler
};

TEST(PageAcl, TheClientsAuthorityDecidesByWindowAndOrigin) {
    Reports reports;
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
            app.exit(0);
        } else {
            return false;
        }
        return true;
    });
    auto app = builder.build(std::move(*context));
    ASSERT_TRUE(app) << app.error().text;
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
}

}  // namespace
