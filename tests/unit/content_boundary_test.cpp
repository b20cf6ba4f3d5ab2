// The boundary between the application's pages and other web content, through the fake web
// view: the origins the windows may show, where a page's new window goes, who may
// read the application's files across origins, and which development servers are accepted.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <thread>

#include "atrium/App.h"
#include "atrium/AppCore.h"
#include "atrium/ContentBoundary.h"
#include "atrium/MapAssets.h"
#include "platform/fake/FakeDesktop.h"
#include "platform/fake/FakeDesktopOpen.h"

namespace {

using namespace std::chrono_literals;

// Builds an app whose only asset is /index.html. The development URL is configured whether or not
// development mode is on, and the URL must parse because the result is dereferenced unchecked.
// build answers an error instead of an app when the configuration is refused.
atrium::Result<atrium::App> build_app(bool dev_mode,
                                      const std::string& dev_url = "http://localhost:5173/") {
    atrium::Builder builder;
    builder.dev_mode(dev_mode);
    atrium::AppContext context;
    context.config.identifier = "test.boundary";
    context.config.build.dev_url = *atrium::Url::parse(dev_url);
    context.assets =
        std::make_unique<atrium::MapAssets>(std::map<std::string, std::string, std::less<>>{
            {"/index.html", "<!doctype html><p>app</p>"}});
    return builder.build(std::move(context));
}

// The fake desktop exposes the boundary of the app just built. The inner scope ends the first app
// before the second is built. The development origin is added only in development mode, with no
// path or trailing slash.
TEST(ContentBoundary, WindowsShowOnlyTheApplicationOriginAndTheDevelopmentOriginInDevelopmentMode) {
    {
        auto app = build_app(false);
        ASSERT_TRUE(app) << app.error().text;
        EXPECT_EQ(platform::fake::content_boundary().app_origins,
                  (std::vector<std::string>{"atrium://localhost"}));
    }
    auto app = build_app(true);
    ASSERT_TRUE(app) << app.error().text;
    EXPECT_EQ(platform::fake::content_boundary().app_origins,
              (std::vector<std::string>{"atrium://localhost", "http://localhost:5173"}));
}

// Web addresses go to the browser, off the main thread, when the window lets them open (one for
// each gesture of the user); anything else, and an address the window does not let open, is
// refused.
TEST(ContentBoundary, ForeignWebAddressesGoToTheBrowserAndEverythingElseIsRefused) {
    auto app = build_app(false);
    ASSERT_TRUE(app) << app.error().text;
    // The boundary is copied and its callback called directly, as the web view would call it. The
    // second argument says whether the user made a gesture.
    auto boundary = platform::fake::content_boundary();
    ASSERT_TRUE(boundary.on_foreign_navigation);
    // Clears the list of opened targets so that only this test's calls are counted.
    platform::fake::reset_desktop_open_for_testing();
    // Only the http and https addresses should reach the browser. The other schemes, a look-alike
    // host on the application scheme and text that does not parse are all dropped.
    for (const char* url :
         {"https://example.org/path?q=1", "http://127.0.0.1:8080/", "file:///etc/passwd",
          "javascript:alert(1)", "mailto:someone@example.org", "atrium://localhost.evil/",
          "data:text/html,<p>x</p>", "not a url"})
        boundary.on_foreign_navigation(url, true);
    // Without a gesture, even an https address is refused.
    boundary.on_foreign_navigation("https://example.org/without-a-gesture", false);
    const std::vector<std::string> expected{"https://example.org/path?q=1",
                                            "http://127.0.0.1:8080/"};
    // Opening happens on another thread, so this polls up to 1000 times at 10 ms each until both
    // expected targets have appeared.
    for (int i = 0; i < 1000 && platform::fake::opened_targets_for_testing().size() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);  // nothing else follows
    auto opened = platform::fake::opened_targets_for_testing();
    // The two threads may finish in either order. Sorting descending puts the https address first,
    // because after the shared "http" prefix 's' sorts above ':'.
    std::sort(opened.begin(), opened.end(), std::greater<>());
    EXPECT_EQ(opened, expected);
}

// The Access-Control-Allow-Origin of an asset asked for by the page of window "main".
std::string readable_by(const std::string& page_url) {
    // Loading the page makes the request below come from that page's origin. Without a handler for
    // the atrium scheme, the sentinel text fails the comparison.
    platform::fake::window("main")->open_document(page_url);
    auto* handler = platform::fake::scheme_handler("atrium");
    if (!handler) return "no handler";
    // The asset is unpacked off the main thread: the answer may come from another thread.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto allowed = answer->get_future();
    (*handler)(platform::SchemeRequest{"atrium://localhost/index.html", "GET", {}, "main"},
               [answer](platform::SchemeResponse response) {
                   std::string value = "no such header";
                   for (const auto& h : response.headers)
                       if (h.name == "Access-Control-Allow-Origin") value = h.value;
                   answer->set_value(value);
               });
    // The 10 s limit turns a missing answer into a failed comparison instead of a hang.
    if (allowed.wait_for(10s) != std::future_status::ready) return "no answer";
    return allowed.get();
}

// In both modes the asset allows only the application origin, whatever page asks. The one
// exception is development mode, where a page on the development server gets its own origin back;
// another port on the same host does not count.
TEST(ContentBoundary, OnlyTheApplicationsOwnPagesMayReadItsFilesAcrossOrigins) {
    for (bool dev_mode : {false, true}) {
        auto app = build_app(dev_mode);
        ASSERT_TRUE(app) << app.error().text;
        atrium::WindowSettings main;
        ASSERT_TRUE(app->handle().create_window(main));
        EXPECT_EQ(readable_by("atrium://localhost/index.html"), "atrium://localhost");
        EXPECT_EQ(readable_by("https://example.org/"), "atrium://localhost");
        EXPECT_EQ(readable_by("http://localhost:5174/"), "atrium://localhost");
        EXPECT_EQ(readable_by("http://localhost:5173/"),
                  dev_mode ? "http://localhost:5173" : "atrium://localhost");
        // Destroying the window lets the next iteration create its window afresh.
        app->handle().get_webview_window("main")->destroy();
    }
}

// The status of the answer to a request of window "main" for `url` with these headers.
int status_of(const std::string& url, std::vector<platform::HttpHeader> headers) {
    auto* handler = platform::fake::scheme_handler("atrium");
    if (!handler) return -1;
    auto answer = std::make_shared<std::promise<platform::SchemeResponse>>();
    auto response = answer->get_future();
    (*handler)(platform::SchemeRequest{url, "GET", std::move(headers), "main"},
               [answer](platform::SchemeResponse r) { answer->set_value(std::move(r)); });
    if (response.wait_for(10s) != std::future_status::ready) return -1;
    auto r = response.get();
    // A 403 that carries a body or headers is reported as -403, so a plain 403 in the table also
    // requires an empty refusal.
    if (r.status == 403 && (!r.body.empty() || !r.headers.empty())) return -403;
    return r.status;
}

TEST(ContentBoundary, OnlyTheApplicationsOwnHostAndPagesGetItsFiles) {
    // status is the expected answer outside development mode, and dev_status the answer inside it.
    struct Case {
        std::string url;
        std::vector<platform::HttpHeader> headers;
        int status, dev_status;
    };
    const std::string index = "atrium://localhost/index.html";
    // Header names match without regard to case, and a Referer does not change the outcome. Only
    // the development origin gains access, and only in development mode. The literal origin null,
    // a look-alike host and a host other than localhost are refused in both modes.
    const Case cases[] = {
        {index, {}, 200, 200},
        {index, {{"Origin", "atrium://localhost"}}, 200, 200},
        {index, {{"origin", "atrium://localhost"}, {"Referer", "https://x.org/"}}, 200, 200},
        {index, {{"Origin", "http://localhost:5173"}}, 403, 200},
        {index, {{"Origin", "http://127.0.0.1:8731"}}, 403, 403},
        {index, {{"Origin", "null"}}, 403, 403},
        {index, {{"Origin", "atrium://localhost.evil"}}, 403, 403},
        {"atrium://other/index.html", {}, 403, 403},
        {"atrium://other/index.html", {{"Origin", "atrium://localhost"}}, 403, 403},
    };
    for (bool dev_mode : {false, true}) {
        auto app = build_app(dev_mode);
        ASSERT_TRUE(app) << app.error().text;
        atrium::WindowSettings main;
        ASSERT_TRUE(app->handle().create_window(main));
        // The window shows the application's own page, so the requests are made from that page.
        platform::fake::window("main")->open_document(index);
        for (const auto& c : cases) {
            // Used only in the failure message: the first header's value, which is the Origin in
            // every case that has headers.
            const std::string origin = c.headers.empty() ? "" : c.headers[0].value;
            EXPECT_EQ(status_of(c.url, c.headers), dev_mode ? c.dev_status : c.status)
                << c.url << " " << origin << (dev_mode ? " in development mode" : "");
        }
        app->handle().get_webview_window("main")->destroy();
    }
}

TEST(DevelopmentUrl, OnlyLoopbackServersMayStandInForTheEmbeddedPages) {
    for (const char* url : {"http://localhost:5173/", "https://localhost/", "http://127.0.0.1:9/x",
                            "http://127.200.3.4/", "http://[::1]:5173/"})
        EXPECT_TRUE(atrium::check_dev_url(*atrium::Url::parse(url))) << url;
    for (const char* url :
         {"http://example.org/", "http://10.0.0.1:5173/", "http://localhost.example.org/",
          "http://127.0.0.1.example.org/", "http://localhost@example.org/", "http://0.0.0.0:5173/",
          "ftp://localhost/", "http://[::2]/", "atrium://localhost/"})
        EXPECT_FALSE(atrium::check_dev_url(*atrium::Url::parse(url))) << url;

    // Building in development mode applies the same check and quotes the refused URL in its error.
    // Outside development mode the same URL builds.
    auto refused = build_app(true, "http://192.0.2.7:5173/");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              "the development URL http://192.0.2.7:5173/ is not a loopback address: development "
              "mode loads pages "
              "only from this machine (localhost, 127.0.0.1 or [::1])");
    EXPECT_TRUE(build_app(false, "http://192.0.2.7:5173/"))
        << "outside development mode the URL is unused";
}

}  // namespace
