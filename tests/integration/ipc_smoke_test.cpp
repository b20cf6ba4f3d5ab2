/*
 * Starts a real app whose window loads a page from PageAssets, and checks that the page's invoke
 * calls reach the Builder's handler. The page sends JSON and byte bodies to echo, calls an unknown
 * command, runs a channel burst, and finally sends a report that ends the run with exit code 0.
 * The test asserts only that exit code and prints the report rather than comparing its fields. A
 * detached watchdog exits with 3 after 20 s, so a page that never reports fails instead of
 * hanging.
 */
#include <gtest/gtest.h>

#include <thread>

#include "atrium/App.h"
#include "atrium/Args.h"
#include "atrium/Authority.h"
#include "atrium/Scripts.h"

namespace {

class PageAssets final : public atrium::AssetSource {
public:
    explicit PageAssets(std::string html) : html_(std::move(html)) {}
    // Every request, whatever its path, gets the same page, so index.html and any other URL the
    // window asks for are answered with html_.
    platform::SchemeResponse serve(const platform::SchemeRequest&) override {
        return {200, {{"Content-Type", "text/html"}}, html_};
    }
    std::string html_;
};

TEST(IpcSmoke, PageCallsReachTheHandler) {
    atrium::AppContext context;
    context.config.identifier = "test.ipc";
    atrium::WindowSettings main;
    main.url = "index.html";
    context.config.windows.push_back(main);
    context.command_authority = std::make_shared<atrium::CommandAuthority>();
    context.global_api_scripts = {atrium::scripts::kApiCoreJs};
    context.assets = std::make_unique<PageAssets>(R"(<!doctype html><html><body><script>
(async () => {
  const A = window.__ATRIUM__;
  const r = {};
  console.log("start", typeof A, typeof window.__ATRIUM_INTERNALS__);
  try { r.echo = await A.invoke("echo", {a: 1}); } catch (e) { r.echo = {error: e}; }
  console.log(JSON.stringify(r));
  try { r.bytes = await A.invoke("echo", new Uint8Array([1,2,3])); } catch (e) { r.bytes = {error: e}; }
  try { r.nope = await A.invoke("nope", {}); } catch (e) { r.nope = {error: e}; }
  let got = [];
  const ch = new A.Channel((buf) => { got.push(buf.byteLength + ":" + new Uint8Array(buf)[0]); });
  try { r.burst = await A.invoke("burst", {channel: ch}); } catch (e) { r.burst = {error: e}; }
  await new Promise((res) => setTimeout(res, 500));
  r.got = got;
  await A.invoke("report", r);
})();
</script></body></html>)");
    atrium::Builder builder;
    atrium::Json report;
    builder.invoke_handler([&](atrium::AppHandle& app, atrium::Invoke& call) {
        if (call.command == "echo") {
            // A JSON body is echoed back as it came; a byte body, the page's Uint8Array, is
            // answered with its length: 3 for [1,2,3].
            if (auto* j = std::get_if<atrium::Json>(&call.body)) call.responder.resolve(*j);
            else call.responder.resolve(std::get<std::vector<std::uint8_t>>(call.body).size());
            return true;
        }
        if (call.command == "burst") {
            auto ch = atrium::ArgReader(app, call).channel("channel");
            // A missing or bad channel argument rejects the call with the reader's error text, and
            // true is still returned.
            if (!ch) { call.responder.reject(ch.error().text); return true; }
            // The sends run on a detached thread so the handler answers without waiting for them.
            // Buffer i holds 100 bytes for even i and 8294400 for odd i, each filled with i, so
            // the page records "100:0", then "8294400:1".
            std::thread([ch = *ch] {
                for (int i = 0; i < 5; ++i) {
                    std::vector<std::uint8_t> data(i % 2 ? 8294400 : 100, static_cast<std::uint8_t>(i));
                    (void)ch.send(data);
                }
            }).detach();
            call.responder.resolve(nullptr);
            return true;
        }
        if (call.command == "report") {
            report = std::get<atrium::Json>(call.body);
            call.responder.resolve(nullptr);
            // The report is stored before exit(0), and 0 is the code the test expects from run().
            app.exit(0);
            return true;
        }
        // Returning false leaves "nope" and any other command unhandled here.
        return false;
    });
    auto app = builder.build(std::move(context));
    ASSERT_TRUE(app) << app.error().text;
    auto handle = app->handle();
    // The watchdog's exit(3) makes EXPECT_EQ(*code, 0) fail when no report arrives within 20 s.
    std::thread([handle] { std::this_thread::sleep_for(std::chrono::seconds(20)); handle.exit(3); }).detach();
    auto code = app->run();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    std::printf("%s\n", report.dump().c_str());
}

}  // namespace
