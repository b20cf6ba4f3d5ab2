// What web content may do in an application window of the real web view. An app page holds a
// frame of another origin (a tiny HTTP server of the test on 127.0.0.1) that saves a file and
// then tries to show an application address whose served type is markup; the user clicks a
// link that opens a new window. The app page must stay, nothing must be saved, no application
// markup may run in the frame, and the new window's address goes to the desktop's browser (a
// recorder standing in for it through a private XDG configuration). The main frame never leaves
// the application: a plain click on a link outside it (mail, phone, a host that does not
// resolve, another server, about:), a form sent there, a script's assignment to `location` and
// a remote frame's link to the top frame leave the page as it is with its running requests,
// reach no server (no ping either) and open nothing, in the shipped mode and in development
// mode, with handlers for the schemes on the desktop and without. A frame of another origin reads
// none of the application's files, and no other host of the application scheme answers. An
// application page changes its route in place. In development mode the development server's pages
// keep their API, a call made while the window loads another page is refused, and a redirect out of
// the application is refused like a link.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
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

// A private home whose default browser, mail and phone handler is a script that records each
// address it is given, or one without any handler.
class PrivateDesktop {
  public:
    explicit PrivateDesktop(bool handlers = true) {
        namespace fs = std::filesystem;
        const fs::path root = home_.path();
        fs::create_directories(root / "config");
        fs::create_directories(root / "data/applications");
        setenv("HOME", root.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        if (!handlers) return;
        const auto recorder = root / "browser.sh";
        std::ofstream(recorder) << "#!/bin/sh\necho \"$1\" >> '" << opened_path() << "'\n";
        fs::permissions(recorder, fs::perms::owner_all);
        std::ofstream(root / "data/applications/test-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << recorder.string()
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
               "x-scheme-handler/mailto;x-scheme-handler/tel;\n";
        std::ofstream(root / "config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
               "x-scheme-handler/https=test-browser.desktop\n"
               "x-scheme-handler/mailto=test-browser.desktop\n"
               "x-scheme-handler/tel=test-browser.desktop\n";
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
  await pause(4500);
  invoke("test_report", { seen, href: location.href });
})();
</script></body></html>)";
}

constexpr const char* kFramePage = R"(<!doctype html><html><body>
<a id="save" href="/download" download="tavrix-boundary-probe.txt">save</a>
<script>
// The client cancels a download as soon as it starts, sometimes before its request leaves:
// the frame saves again until the server has been asked.
(async () => {
  for (let i = 0; i < 20; ++i) {
    document.getElementById("save").click();
    await new Promise((r) => setTimeout(r, 200));
    if ((await (await fetch("/asked-download")).text()) === "yes") break;
  }
  location.href = "atrium://localhost/probe.json%2F";
})();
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
        } else if (request.path == "/asked-download") {
            std::lock_guard guard(seen.mutex);
            answer.body = seen.requests.contains("/download") ? "yes" : "no";
        } else if (request.path == "/download") {
            answer.content_type = "text/plain";
            answer.body = "saved by a page";
            answer.extra_headers =
                "Content-Disposition: attachment; filename=\"" + std::string(kProbeFile) + "\"\r\n";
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
    EXPECT_TRUE(seen.requests.contains("/download")) << "the frame did try to save";
    EXPECT_EQ(desktop.files_named_like("tavrix-boundary-probe"), std::vector<std::string>{});
    EXPECT_FALSE(seen.requests.contains("/popup.html"))
        << "a new window never opens inside the client";
    testing_support::wait_until([&] { return !desktop.opened().empty(); }, 30s);
    EXPECT_EQ(desktop.opened(), (std::set<std::string>{remote + "/popup.html"}));
}

// Runs an app of `context` until its page calls "test_report" and answers the call's argument:
// null when the page does not call within 30 s. "test_probe" answers "answered".
Json run_until_report(atrium::Builder& builder, atrium::AppContext context) {
    Json report;
    builder.invoke_handler([&](atrium::AppHandle& app, atrium::Invoke& call) {
        if (call.command == "test_probe") {
            call.responder.resolve("answered");
            return true;
        }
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

// What the pages report, by name, to a thread of the test that waits for each.
class Reports {
  public:
    void put(const std::string& name, Json value) {
        {
            std::lock_guard guard(mutex_);
            reports_[name] = std::move(value);
        }
        changed_.notify_all();
    }
    // The report `name`, or null when none comes within `limit`.
    Json wait(const std::string& name, std::chrono::seconds limit = 30s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return reports_.contains(name); });
        return reports_.contains(name) ? reports_[name] : Json();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Json> reports_;
};

struct OutsideCase {
    std::string name;
    std::string href;    // the address the page tries to show
    std::string script;  // run in the page once the attempt began; empty: the user clicks the row
    bool in_frame = false;  // the row is a frame of another origin whose link targets the top frame
    std::string ping;       // the link's "ping" addresses
    // The frame's document, when it is not the plain link to `href`: `notify` stands for the
    // script that tells the app page the row was clicked.
    std::string frame;
    std::string sandbox;  // the frame's "sandbox" attribute, when it has one (no notice then)
    int button = 1;       // the mouse button the user clicks the row with
    // Run in the app page a second after the row was clicked: the app's own navigation, once a
    // frame has done what the row's does.
    std::string then;
    // When set, `then` moves the app page, and its new document must come, at the app page's
    // address with this query ("" for a reload).
    std::optional<std::string> arrives;
};

// Each case has a row 50 pixels high, in the table's order, scrolled to the top of the window
// when its attempt begins: a link to
// `href`, or a frame from `frames` that holds a link to it (or the case's own document). The top
// window is named "app-top". `attempt(name)` starts a fetch that `slow` answers after 3 s, then,
// once that fetch has ended, tells whether the page is still the same document, whether its calls
// are answered and what its fetch gave; `then`, when given, runs a second after the row was
// clicked.
std::string outside_links_page(const std::vector<OutsideCase>& cases, const std::string& form,
                               const std::string& frames, const std::string& slow) {
    std::string page = R"(<!doctype html><html><body style="margin:0">)";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        if (c.in_frame)
            page += "<iframe src=\"" + frames + "/frame/" + std::to_string(i) + "\"" +
                    (c.sandbox.empty() ? "" : " sandbox=\"" + c.sandbox + "\"") + " data-case=\"" +
                    c.name + "\"" +
                    " style=\"display:block;width:100%;height:50px;border:0\"></iframe>";
        else
            page += "<a id=\"" + c.name + "\" data-case=\"" + c.name + "\" href=\"" + c.href +
                    "\"" + (c.ping.empty() ? "" : " ping=\"" + c.ping + "\"") +
                    " style=\"display:block;height:50px\">" + c.name + "</a>";
    }
    page += "<form method=\"post\" action=\"" + form + R"("><input name="a" value="1"></form>
<div style="height:100vh"></div>
<script>
window.name = "app-top";
window.marker = String(Math.random()).slice(2);
const here = () => location.href.split("#")[0];  // a fragment leaves the document as it is
const invoke = (name, args) => window.__ATRIUM__.invoke(name, args);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
// A command's answer, once the window has stopped loading (on a slow machine a refused load may
// still be under way).
const probe = async () => {
  for (let i = 0; ; ++i) {
    try { return await invoke("test_probe", {}); } catch (e) {
      if (i === 100 || e !== "the window is loading another page") return { error: e };
    }
    await pause(200);
  }
};
const clicked = new Set();  // the cases whose frame saw its link clicked
let after = null;  // the current case and what runs once it was clicked
const wasClicked = (name) => {
  if (after && after.name === name) setTimeout(after.then, 1000);
  after = null;
};
addEventListener("message", (event) => { clicked.add(String(event.data)); wasClicked(String(event.data)); });
addEventListener("click", (event) => {
  const row = event.target.closest && event.target.closest("a[data-case]");
  if (row) wasClicked(row.dataset.case);
}, true);
window.attempt = (name, then) => {
  document.querySelector(`[data-case="${name}"]`).scrollIntoView();
  after = then ? { name, then } : null;
  const fetched = fetch(")" +
            slow + R"(/slow?" + name).then((r) => r.text(), (e) => String(e));
  invoke("test_attempting", { name, marker: window.marker, href: here() });
  (async () => {
    const answer = { name, fetched: await fetched };
    answer.probe = await probe();
    Object.assign(answer, { marker: window.marker, href: here(), clicked: clicked.has(name) });
    invoke("test_alive", answer);
  })();
};
addEventListener("load", () => invoke("test_ready", { marker: window.marker, href: here() }));
</script></body></html>)";
    return page;
}

// A frame's document that, once clicked, changes its own hash every 200 ms.
constexpr const char* kHashLoop =
    R"(<div style="height:50px" onclick="notify; let i = 0;
setInterval(() => { location.hash = 'h' + (++i); }, 200);">hash</div>)";

enum class Mode { Shipped, Development };
enum class Handlers { Installed, None };

// The same table in the shipped mode and in development mode (pages from a development server),
// with a handler for every scheme on the desktop and with none.
class OutsideLinks : public testing::TestWithParam<std::tuple<Mode, Handlers>> {};

TEST_P(OutsideLinks, TheMainFrameNeverLeavesTheApplicationAndTheDocumentKeepsItsRequests) {
    const auto [mode, handlers] = GetParam();
    PrivateDesktop desktop(handlers == Handlers::Installed);
    std::mutex mutex;
    std::vector<std::string> asked;  // guarded by mutex: what the other server was asked for
    testing_support::TinyHttpServer other([&](const HttpRequest& request) {
        std::lock_guard guard(mutex);
        asked.push_back(request.method + " " + request.path);
        return HttpAnswer{200, "text/html", "<!doctype html><p>outside</p>"};
    });
    ASSERT_NE(other.port(), 0);
    const std::string o = other.origin();
    const std::vector<OutsideCase> cases = {
        {"mail", "mailto:plain@example.org", ""},
        {"phone", "tel:+15550100", ""},
        {"unresolvable", "https://unreachable.invalid/page", ""},
        {"other-server", o + "/plain.html", "", false, o + "/ping"},
        {"form", o + "/form", "document.forms[0].submit();"},
        {"location", o + "/set.html", "location.href = '" + o + "/set.html';"},
        {"about-blank", "about:blank", ""},
        {"about-blank-location", "about:blank", "location.href = 'about:blank';"},
        {"about-srcdoc-location", "about:srcdoc", "location.href = 'about:srcdoc';"},
        {"frame-top", o + "/from-frame.html", "", true, o + "/ping"},
        {"frame-top-about-blank", "about:blank", "", true},
        // A frame of another origin, clicked once, tries every way to move the top frame.
        {"frame-svg-about-blank", "about:blank", "", true, "",
         R"(<svg width="100%" height="50" onclick="notify"><a href="about:blank" target="_top">)"
         R"(<rect width="100%" height="50" fill="#3a7"/></a></svg>)"},
        {"frame-middle-click", "about:blank", "", true, "", "", "", 2},
        {"frame-sandboxed-link", "about:blank", "", true, "",
         R"(<a href="about:blank" target="_top" style="display:block;height:50px">top</a>)",
         "allow-top-navigation-by-user-activation"},
        {"frame-sandboxed-link-out", o + "/sandboxed.html", "", true, "",
         R"(<a href="{o}/sandboxed.html" ping="{o}/ping" target="_top" )"
         R"(style="display:block;height:50px">top</a>)",
         "allow-top-navigation-by-user-activation"},
        {"frame-script-about-blank", "about:blank", "", true, "",
         R"(<div style="height:50px" onclick="notify; top.location = 'about:blank'">top</div>)"},
        {"frame-script-about-srcdoc", "about:srcdoc", "", true, "",
         R"(<div style="height:50px" onclick="notify; top.location = 'about:srcdoc'">top</div>)"},
        {"frame-closed-shadow-root", o + "/shadow.html", "", true, "",
         R"(<div id="host" onclick="notify"></div><script>
host.attachShadow({ mode: "closed" }).innerHTML = '<a href="{o}/shadow.html" ping="{o}/ping" ' +
  'target="_top" style="display:block;height:50px">top</a>';</script>)"},
        {"frame-target-by-name", o + "/named.html", "", true, "",
         R"(<a href="{o}/named.html" ping="{o}/ping" target="app-top" onclick="notify" )"
         R"(style="display:block;height:50px">top</a>)"},
        {"frame-target-changed-in-onclick", o + "/changed.html", "", true, "",
         R"(<a href="{o}/changed.html" ping="{o}/ping" onclick="notify; this.target = '_top'" )"
         R"(style="display:block;height:50px">top</a>)"},
        {"frame-href-changed-in-onclick", o + "/href.html", "", true, "",
         R"(<a href="#" target="_top" onclick="notify; this.href = '{o}/href.html'; )"
         R"(this.ping = '{o}/ping'" style="display:block;height:50px">top</a>)"},
        {"frame-base-target-behind-decoy", o + "/base.html", "", true, "",
         R"(<svg width="0" height="0"><base target="_self"/></svg><base target="_top">)"
         R"(<a href="{o}/base.html" ping="{o}/ping" onclick="notify" )"
         R"(style="display:block;height:50px">top</a>)"},
        {"frame-document-open", o + "/opened.html", "", true, "",
         R"(<script>document.open(); document.write('<body style="margin:0"><a ' +
  'href="{o}/opened.html" ping="{o}/ping" target="_top" onclick="notify" ' +
  'style="display:block;height:50px">top</a>'); document.close();</script>)"},
        {"frame-form-submit", o + "/form-from-frame", "", true, "",
         R"(<div style="height:50px" onclick="notify; const f = document.createElement('form');
f.method = 'post'; f.action = '{o}/form-from-frame'; f.target = '_top';
document.body.append(f); f.submit();">top</div>)"},
        {"frame-detached-click", o + "/detached.html", "", true, "",
         R"(<div style="height:50px" onclick="notify; const a = document.createElement('a');
a.href = '{o}/detached.html'; a.ping = '{o}/ping'; a.target = '_top'; a.click();">top</div>)"},
        // One click that opens a hundred windows: one address goes to the desktop.
        {"frame-hundred-windows", o + "/window-0", "", true, "",
         R"(<div style="height:50px" onclick="notify;
for (let i = 0; i < 100; ++i) window.open('{o}/window-' + i);">top</div>)"},
        // A ping goes by where it is sent, whatever the link's own address.
        {"inside-link-outside-ping", "#inside-ping", "", false, o + "/ping-leak"},
        {"frame-inside-link-outside-ping", "{app}#frame-ping", "", true, "",
         R"(<a href="{app}#frame-ping" ping="{o}/ping-leak" target="_top" onclick="notify" )"
         R"(style="display:block;height:50px">top</a>)"},
        // What a frame's navigations did never refuses the app's own: a frame that changes its
        // hash in a loop, an empty frame of the app's, a frame's frame answered with no content.
        {"frame-hash-loop-app-reloads", "#", "", true, "", kHashLoop, "", 1, "location.reload()",
         ""},
        {"empty-frames-app-reloads", "#empty-frames", "", false, "", "", "", 1,
         R"(document.body.append(document.createElement("iframe"));
const blank = document.createElement("iframe");
blank.src = "about:blank";
document.body.append(blank);
setTimeout(() => location.reload(), 500);)",
         ""},
        {"frame-nested-no-content-app-reloads", "#", "", true, "",
         R"(<div style="height:50px" onclick="notify; const f = document.createElement('iframe');
f.src = '/no-content'; document.body.append(f);">nested</div>)",
         "", 1, "location.reload()", ""},
        {"frame-hash-loop-app-changes-route", "#", "", true, "", kHashLoop, "", 1,
         "location.href = 'index.html?route=2'", "?route=2"},
        // Last, as it goes on: a frame that, once clicked, keeps moving the top frame.
        {"frame-looping", o + "/loop.html", "", true, "",
         R"(<div style="height:50px" onclick="notify;
setInterval(() => { top.location = '{o}/loop.html'; }, 200);">top</div>)"},
    };
    std::string expected_href = "atrium://localhost/index.html";
    const auto frame_document = [&](const OutsideCase& c) {
        std::string body =
            c.frame.empty() ? "<a target=\"_top\" href=\"" + c.href + "\"" +
                                  (c.ping.empty() ? "" : " ping=\"" + c.ping + "\"") +
                                  " onclick=\"notify\" style=\"display:block;height:50px\">top</a>"
                            : c.frame;
        for (const auto& [from, to] : {std::pair<std::string, std::string>{
                                           "notify", "parent.postMessage(`" + c.name + "`, `*`)"},
                                       {"{o}", o},
                                       {"{app}", expected_href}})
            for (auto at = body.find(from); at != std::string::npos;
                 at = body.find(from, at + to.size()))
                body.replace(at, from.size(), to);
        return "<!doctype html><body style=\"margin:0\">" + body;
    };
    testing_support::TinyHttpServer frames([&](const HttpRequest& request) {
        if (request.path == "/no-content") return HttpAnswer{.status = 204};
        const auto index = std::stoul(request.path.substr(request.path.rfind('/') + 1));
        return HttpAnswer{.body = frame_document(cases.at(index))};
    });
    testing_support::TinyHttpServer slow([](const HttpRequest&) {
        return HttpAnswer{.content_type = "text/plain",
                          .body = "answered",
                          .extra_headers = "Access-Control-Allow-Origin: *\r\n",
                          .delay = 3s};
    });
    ASSERT_NE(frames.port(), 0);
    ASSERT_NE(slow.port(), 0);
    const auto page = outside_links_page(cases, o + "/form", frames.origin(), slow.origin());
    testing_support::TinyHttpServer dev(testing_support::TinyHttpServer::page(page));
    auto context =
        testing_support::page_app_context("test.content-boundary-outside", {{"/index.html", page}});
    ASSERT_TRUE(context) << context.error().text;
    atrium::Builder builder;
    if (mode == Mode::Development) {
        ASSERT_NE(dev.port(), 0);
        context->config.build.dev_url = *atrium::Url::parse(dev.url());
        builder.dev_mode(true);
        expected_href = dev.url() + "index.html";
    }

    Reports reports;
    std::thread driver;
    std::mutex arriving_mutex;
    std::string arriving;  // guarded by arriving_mutex: the case whose new document may come
    builder.invoke_handler([&](atrium::AppHandle& app, atrium::Invoke& call) {
        if (call.command == "test_ready") {
            call.responder.resolve(nullptr);
            if (driver.joinable()) {  // a new document: the app moved, or its page was replaced
                std::lock_guard guard(arriving_mutex);
                if (arriving.empty())
                    ADD_FAILURE() << "the application page loaded again";
                else
                    reports.put("arrived " + std::exchange(arriving, ""),
                                std::get<Json>(call.body));
                return true;
            }
            reports.put("ready", std::get<Json>(call.body));
            auto window = app.get_webview_window("main");
            const auto id = window->native_handle();
            driver = std::thread([&, window, app, id = id ? std::to_string(*id) : "0"]() mutable {
                for (std::size_t i = 0; i < cases.size(); ++i) {
                    const auto& c = cases[i];
                    {
                        std::lock_guard guard(arriving_mutex);
                        arriving = c.arrives ? c.name : "";
                    }
                    (void)window->eval("attempt('" + c.name + "'" +
                                       (c.then.empty() ? "" : ", () => { " + c.then + " }") +
                                       "); " + c.script);
                    if (reports.wait("attempting " + c.name, 15s).is_null()) break;
                    if (c.script.empty())
                        testing_support::shell("xdotool mousemove --window " + id +
                                               " 200 25 click " + std::to_string(c.button) +
                                               " 2>&1");
                    // A refused move leaves the page as it was, for the next case.
                    if (reports.wait((c.arrives ? "arrived " : "") + c.name, 15s).is_null() &&
                        !c.arrives)
                        break;
                }
                app.exit(0);
            });
        } else if (call.command == "test_probe") {
            call.responder.resolve("answered");
        } else if (call.command == "test_attempting") {
            call.responder.resolve(nullptr);
            const auto& body = std::get<Json>(call.body);
            reports.put("attempting " + body["name"].get<std::string>(), body);
        } else if (call.command == "test_alive") {
            call.responder.resolve(nullptr);
            auto report = std::get<Json>(call.body);
            reports.put(report["name"].get<std::string>(), report);
        } else {
            return false;
        }
        return true;
    });
    auto app = builder.build(std::move(*context));
    ASSERT_TRUE(app) << app.error().text;
    auto code = testing_support::run_with_limit(*app, 300s);
    if (driver.joinable()) driver.join();
    ASSERT_TRUE(code);

    const Json ready = reports.wait("ready", 0s);
    ASSERT_EQ(ready["href"], expected_href) << "the application page never became ready";
    const auto text = [](const Json& report, const char* key) {
        return report.is_object() ? report.value(key, "") : "";
    };
    std::string href = expected_href;  // the app page's address when the case began
    for (const auto& c : cases) {
        const Json attempting = reports.wait("attempting " + c.name, 0s);
        EXPECT_EQ(text(attempting, "href"), href) << c.name;
        if (c.arrives) {
            const Json arrived = reports.wait("arrived " + c.name, 0s);
            EXPECT_EQ(reports.wait(c.name, 0s), Json()) << c.name << ": the app did not move";
            EXPECT_EQ(text(arrived, "href"), expected_href + *c.arrives)
                << c.name << ": no new page came";
            if (!arrived.is_null()) href = expected_href + *c.arrives;
            EXPECT_NE(text(arrived, "marker"), text(attempting, "marker")) << c.name;
            continue;
        }
        const Json alive = reports.wait(c.name, 0s);
        EXPECT_EQ(alive, (Json{{"name", c.name},
                               {"clicked", c.in_frame && c.sandbox.empty() && c.button == 1},
                               {"fetched", "answered"},
                               {"probe", "answered"},
                               {"marker", text(attempting, "marker")},
                               {"href", href}}))
            << c.name << " (" << c.href
            << "): the page was replaced, its running request failed or its calls fail";
    }
    std::lock_guard guard(mutex);
    EXPECT_EQ(asked, std::vector<std::string>{}) << "the client asked the other server";
    if (handlers == Handlers::Installed)
        testing_support::wait_until([&] { return !desktop.opened().empty(); }, 10s);
    std::this_thread::sleep_for(1s);  // no other launch follows
    EXPECT_EQ(desktop.opened(), handlers == Handlers::Installed
                                    ? std::set<std::string>{o + "/window-0"}
                                    : std::set<std::string>{})
        << "a plain link opens nothing, and a click opens one address";
}

INSTANTIATE_TEST_SUITE_P(ShippedAndDevelopment, OutsideLinks,
                         testing::Combine(testing::Values(Mode::Shipped, Mode::Development),
                                          testing::Values(Handlers::Installed, Handlers::None)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == Mode::Shipped
                                                    ? "Shipped"
                                                    : "Development") +
                                    (std::get<1>(info.param) == Handlers::Installed
                                         ? "WithHandlers"
                                         : "WithoutHandlers");
                         });

// A frame of another origin in an application page tries to read an application file with a
// synchronous request (GET and POST), the one kind of request the engine lets through to the
// scheme; the application page reads its own files, runs its module and asks another host of
// the scheme.
TEST(ContentBoundary, AFrameOfAnotherOriginReadsNoneOfTheApplicationsFiles) {
    testing_support::TinyHttpServer server([](const HttpRequest&) {
        return HttpAnswer{200, "text/html", R"(<!doctype html><script>
const read = {};
for (const method of ["GET", "POST"]) {
  try {
    const x = new XMLHttpRequest();
    x.open(method, "atrium://localhost/index.html", false);
    x.send(method === "POST" ? "{}" : null);
    read[method] = x.status + " " + x.responseText.length;
  } catch (e) { read[method] = "refused"; }
}
parent.postMessage(JSON.stringify(read), "*");
</script>)"};
    });
    ASSERT_NE(server.port(), 0);
    auto context = testing_support::page_app_context("test.content-boundary-files",
                                                     {{"/index.html", R"(<!doctype html><html><body>
<script type="module" src="/module.js"></script>
<iframe src=")" + server.origin() + R"(/frame.html"></iframe>
<script>
const sync = (url) => {
  try {
    const x = new XMLHttpRequest();
    x.open("GET", url, false);
    x.send();
    return x.status + " " + x.responseText;
  } catch (e) { return "refused"; }
};
addEventListener("message", async (e) => {
  for (let i = 0; i < 100 && !window.moduleRan; ++i) await new Promise((r) => setTimeout(r, 100));
  const own = await (await fetch("/data.json")).json();
  let otherHost;
  try { otherHost = (await fetch("atrium://other/index.html")).status; } catch (e) { otherHost = "refused"; }
  window.__ATRIUM__.invoke("test_report", {
    frame: JSON.parse(e.data), own, module: window.moduleRan === true,
    ownSync: sync("/data.json"), otherHost, otherHostSync: sync("atrium://other/data.json") });
});
</script></body></html>)"},
                                                      {"/module.js", "window.moduleRan = true;"},
                                                      {"/data.json", R"({"mine":1})"}});
    ASSERT_TRUE(context) << context.error().text;
    atrium::Builder builder;
    EXPECT_EQ(run_until_report(builder, std::move(*context)),
              (Json{{"frame", {{"GET", "403 0"}, {"POST", "403 0"}}},
                    {"own", {{"mine", 1}}},
                    {"module", true},
                    {"ownSync", R"(200 {"mine":1})"},
                    {"otherHost", "refused"},
                    {"otherHostSync", "403 "}}));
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

// In development mode the window's page comes from the development server: a redirect from it
// to another server is refused like a link (the page stays, the other server is not asked), and
// a call made while the window loads another of its pages is refused.
TEST(ContentBoundary, InDevelopmentModeARedirectOutIsRefusedAndCallsWaitForTheNextPage) {
    std::mutex mutex;
    std::vector<std::string> asked;  // guarded by mutex: what the other server was asked for
    testing_support::TinyHttpServer other([&](const HttpRequest& request) {
        std::lock_guard guard(mutex);
        asked.push_back(request.path);
        return HttpAnswer{200, "text/html", "<!doctype html><p>outside</p>"};
    });
    ASSERT_NE(other.port(), 0);
    testing_support::TinyHttpServer dev([&](const HttpRequest& request) {
        HttpAnswer answer;
        if (request.path == "/redirect") {
            answer.status = 302;
            answer.extra_headers = "Location: " + other.origin() + "/target.html\r\n";
        } else if (request.path == "/slow.html") {
            answer.delay = 1500ms;
            answer.body = R"(<!doctype html><script>
window.__ATRIUM__.invoke("test_report", JSON.parse(sessionStorage.getItem("seen")));
</script>)";
        } else {
            answer.body = R"(<!doctype html><script>
window.marker = "first";
const invoke = (name, args) => window.__ATRIUM__.invoke(name, args);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  await pause(500);
  location.href = "/redirect";
  await pause(2000);
  let probe;
  for (let i = 0; i <= 100 && probe === undefined; ++i) {
    try { probe = await invoke("test_probe", {}); } catch (e) { await pause(200); }
  }
  const seen = { stayed: window.marker, probe };
  location.href = "/slow.html";
  await pause(300);
  try { seen.during = await invoke("test_probe", {}); } catch (e) { seen.during = { error: e }; }
  sessionStorage.setItem("seen", JSON.stringify(seen));
})();
</script>)";
        }
        return answer;
    });
    ASSERT_NE(dev.port(), 0);
    auto context = testing_support::page_app_context("test.content-boundary-dev-loads", {});
    ASSERT_TRUE(context) << context.error().text;
    context->config.build.dev_url = *atrium::Url::parse(dev.origin() + "/");
    atrium::Builder builder;
    builder.dev_mode(true);
    EXPECT_EQ(run_until_report(builder, std::move(*context)),
              (Json{{"stayed", "first"},
                    {"probe", "answered"},
                    {"during", {{"error", "the window is loading another page"}}}}));
    std::lock_guard guard(mutex);
    EXPECT_EQ(asked, std::vector<std::string>{}) << "the redirect reached the other server";
}

}  // namespace
