// What web content may do in an application window of the real web view. An app page holds a
// frame of another origin (a tiny HTTP server of the test on 127.0.0.1) that saves a file and
// then tries to show an application address whose served type is markup; the user clicks a
// link that opens a new window; the page navigates its window to the other origin, slowly, and
// calls a command while that load is under way. The app page must stay, nothing must be
// saved, no application markup may run in the frame, the call during the load is refused, and
// the addresses go to the desktop's browser (a recorder standing in for it through a private
// XDG configuration). An application page changes its route in place. In development mode the
// development server's pages keep their API.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "atrium/App.h"
#include "support/PageApp.h"
#include "support/Subprocess.h"
#include "support/TinyHttpServer.h"

namespace {

using atrium::Json;
using namespace std::chrono_literals;
using testing_support::HttpAnswer;
using testing_support::HttpRequest;

constexpr const char* kProbeFile = "tavrix-boundary-probe.txt";

// A private home whose default browser is a script that records each address it is given.
class PrivateDesktop {
  public:
    PrivateDesktop() {
        namespace fs = std::filesystem;
        const fs::path root = home_.path();
        fs::create_directories(root / "config");
        fs::create_directories(root / "data/applications");
        const auto recorder = root / "browser.sh";
        std::ofstream(recorder) << "#!/bin/sh\necho \"$1\" >> '" << opened_path() << "'\n";
        fs::permissions(recorder, fs::perms::owner_all);
        std::ofstream(root / "data/applications/test-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << recorder.string()
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
        std::ofstream(root / "config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
               "x-scheme-handler/https=test-browser.desktop\n";
        setenv("HOME", root.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    }

    [[nodiscard]] std::string opened_path() const { return home_.path() + "/opened.txt"; }
    [[nodiscard]] std::set<std::string> opened() const {
        std::set<std::string> out;
        std::ifstream in(opened_path());
        for (std::string line; std::getline(in, line);) out.insert(line);
        return out;
    }
    [[nodiscard]] std::vector<std::string> files_named_like(const std::string& part) const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(home_.path()))
            if (e.path().filename().string().find(part) != std::string::npos)
                out.push_back(e.path());
        return out;
    }

  private:
    testing_support::TempDir home_;
};

std::string app_page(const std::string& remote) {
    return R"(<!doctype html><html><body style="margin:0">
<iframe src=")" +
           remote + R"(/frame.html" style="width:300px;height:100px"></iframe>
<a href=")" +
           remote + R"(/popup.html" target="_blank"
   style="display:block;position:fixed;top:120px;left:0;right:0;bottom:0;background:#3a7">new window</a>
<script>
const seen = [];
addEventListener("message", (e) => seen.push(String(e.data)));
const invoke = (name, args) => window.__ATRIUM__.invoke(name, args);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  await pause(1500);
  await invoke("test_ready", {});
  await pause(1500);
  location.href = ")" +
           remote + R"(/slow.html";
  await pause(300);
  let during;
  try { during = { ok: await invoke("test_probe", {}) }; } catch (e) { during = { error: e }; }
  await pause(2500);
  invoke("test_report", { seen, during, href: location.href });
})();
</script></body></html>)";
}

constexpr const char* kFramePage = R"(<!doctype html><html><body>
<a id="save" href="/download" download="tavrix-boundary-probe.txt">save</a>
<script>
document.getElementById("save").click();
setTimeout(() => { location.href = "atrium://localhost/probe.json%2F"; }, 800);
</script></body></html>)";

struct Seen {
    std::mutex mutex;  // guards all below
    Json report;
    std::set<std::string> requests;  // paths the test server was asked for
};

TEST(ContentBoundary, ForeignContentStaysOutOfAnApplicationWindow) {
    PrivateDesktop desktop;
    Seen seen;
    testing_support::TinyHttpServer server([&](const HttpRequest& request) {
        {
            std::lock_guard guard(seen.mutex);
            seen.requests.insert(request.path);
        }
        HttpAnswer answer;
        if (request.path == "/frame.html") {
            answer.body = kFramePage;
        } else if (request.path == "/download") {
            answer.content_type = "text/plain";
            answer.body = "saved by a page";
            answer.extra_headers =
                "Content-Disposition: attachment; filename=\"" + std::string(kProbeFile) + "\"\r\n";
        } else if (request.path == "/slow.html") {
            answer.body = "<!doctype html><p>remote</p>";
            answer.delay = 1500ms;
        } else {
            answer.body = "<!doctype html><p>remote</p>";
        }
        return answer;
    });
    ASSERT_NE(server.port(), 0);
    const std::string remote = server.origin();

    auto context = testing_support::page_app_context(
        "test.content-boundary",
        {{"/index.html", app_page(remote)},
         {"/probe.json",
          "<script>parent.postMessage('application markup ran in the frame', '*')</script>"}});
    ASSERT_TRUE(context) << context.error().text;

    std::thread clicker;
    atrium::Builder builder;
    builder.invoke_handler([&](atrium::AppHandle& app, atrium::Invoke& call) {
        if (call.command == "test_ready") {
            call.responder.resolve(nullptr);
            auto window = app.get_webview_window("main")->native_handle();
            const std::string id = window ? std::to_string(*window) : "0";
            clicker = std::thread([id] {
                testing_support::shell("xdotool mousemove --window " + id +
                                       " 400 400 click 1 2>&1");
            });
        } else if (call.command == "test_probe") {
            call.responder.resolve("answered");
        } else if (call.command == "test_report") {
            call.responder.resolve(nullptr);
            std::lock_guard guard(seen.mutex);
            seen.report = std::get<Json>(call.body);
            app.exit(0);
        } else {
            return false;
        }
        return true;
    });
    auto app = builder.build(std::move(*context));
    ASSERT_TRUE(app) << app.error().text;
    auto code = testing_support::run_with_limit(*app);
    if (clicker.joinable()) clicker.join();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << "the application page did not report: it was replaced";

    std::lock_guard guard(seen.mutex);
    EXPECT_EQ(seen.report["href"], "atrium://localhost/index.html");
    EXPECT_EQ(seen.report["seen"], Json::array()) << "no application markup runs in a remote frame";
    EXPECT_EQ(seen.report["during"], (Json{{"error", "the window is loading another page"}}));
    EXPECT_TRUE(seen.requests.contains("/download")) << "the frame did try to save";
    EXPECT_EQ(desktop.files_named_like("tavrix-boundary-probe"), std::vector<std::string>{});
    EXPECT_FALSE(seen.requests.contains("/popup.html"))
        << "a new window never opens inside the client";
    for (int i = 0; i < 50 && desktop.opened().size() < 2; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(desktop.opened(),
              (std::set<std::string>{remote + "/popup.html", remote + "/slow.html"}));
}

// Runs an app of `context` until its page calls "test_report" and answers the call's argument:
// null when the page does not call within 30 s.
Json run_until_report(atrium::Builder& builder, atrium::AppContext context) {
    Json report;
    builder.invoke_handler([&](atrium::AppHandle& app, atrium::Invoke& call) {
        if (call.command != "test_report") return false;
        report = std::get<Json>(call.body);
        call.responder.resolve(nullptr);
        app.exit(0);
        return true;
    });
    auto app = builder.build(std::move(context));
    EXPECT_TRUE(app) << app.error().text;
    if (app) (void)testing_support::run_with_limit(*app, 30s);
    return report;
}

// A single-page front-end changes its route without loading: the application scheme gives its
// documents a real origin, so history changes work and the page keeps its API on the new path.
TEST(ContentBoundary, AnApplicationPageChangesItsRouteAndKeepsItsApi) {
    auto context =
        testing_support::page_app_context("test.content-boundary-routes", {{"/index.html", R"(
<!doctype html><script>
const report = { origin: location.origin, seen: [] };
const step = () => report.seen.push(location.pathname);
const popped = () => new Promise((r) => addEventListener("popstate", r, { once: true }));
(async () => {
  try {
    history.pushState(null, "", "/pre-join/abc-123"); step();
    history.replaceState(null, "", "/pre-join/def"); step();
    let pop = popped(); history.back(); await pop; step();
    pop = popped(); history.forward(); await pop; step();
  } catch (e) { report.error = String(e); }
  window.__ATRIUM__.invoke("test_report", report);
})();
</script>)"}});
    ASSERT_TRUE(context) << context.error().text;
    atrium::Builder builder;
    EXPECT_EQ(
        run_until_report(builder, std::move(*context)),
        (Json{{"origin", "atrium://localhost"},
              {"seen", {"/pre-join/abc-123", "/pre-join/def", "/index.html", "/pre-join/def"}}}));
}

TEST(ContentBoundary, TheDevelopmentServersPagesKeepTheirApi) {
    testing_support::TinyHttpServer server([](const HttpRequest&) {
        return HttpAnswer{200, "text/html", R"(<!doctype html><script>
window.__ATRIUM__.invoke("test_report", { from: location.origin });</script>)"};
    });
    ASSERT_NE(server.port(), 0);
    auto context = testing_support::page_app_context("test.content-boundary-dev", {});
    ASSERT_TRUE(context) << context.error().text;
    context->config.build.dev_url = *atrium::Url::parse(server.origin() + "/");
    atrium::Builder builder;
    builder.dev_mode(true);
    EXPECT_EQ(run_until_report(builder, std::move(*context)), (Json{{"from", server.origin()}}));
}

}  // namespace
