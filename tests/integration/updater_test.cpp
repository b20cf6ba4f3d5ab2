// The updater from a page in the real web view, against a local HTTPS server with a test
// certificate authority and a minisign test key: which manifests are updates, which downloads
// are refused before anything is written, progress on the page's channel, the clear error of a
// client that does not run from an installed folder, and the swap of the installed folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "atrium/App.h"
#include "atrium/Plugins.h"
#include "support/PageApp.h"
#include "support/TestHttpsServer.h"
#include "support/UpdateSigning.h"

namespace {

using atrium::Json;
using testing_support::shell;
using testing_support::write_file;
namespace fs = std::filesystem;

constexpr const char* kPage = R"html(<!doctype html><html><body><script>
const A = window.__ATRIUM__;
const U = A.updater;
const serve = (name) => A.invoke("test_serve", { name });
async function settle(promise) {
  try { return { ok: await promise }; } catch (e) { return { error: e }; }
}
(async () => {
  const r = {};
  for (const name of ["older", "unsigned", "other", "broken"]) {
    await serve(name);
    r[name] = await settle(U.check());
  }
  for (const name of ["tampered", "otherkey"]) {
    await serve(name);
    const update = await U.check();
    r[name] = await settle(update.downloadAndInstall());
  }
  await serve("good");
  const update = await U.check();
  r.meta = { version: update.version, currentVersion: update.currentVersion, body: update.body, date: update.date };
  const events = [];
  r.download = await settle(update.download((e) => events.push(e)));
  await new Promise((done) => {
    const poll = () => (events.some((e) => e.event === "Finished") ? done() : setTimeout(poll, 20));
    poll();
  });
  r.events = events;
  r.notInstalled = await settle(update.install());
  await A.invoke("test_mark_installed");
  r.install = await settle(update.install());
  r.afterInstall = await settle(U.check());
  r.unknownRid = await settle(A.invoke("plugin:updater|install", { rid: 999 }));
  await A.invoke("test_report", r);
})();
</script></body></html>)html";

class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { unsetenv(name_); }

  private:
    const char* name_;
};

TEST(Updater, APageChecksDownloadsVerifiesAndSwapsInTheInstalledFolder) {
    testing_support::MinisignKey key, other_key;
    if (!key.usable()) GTEST_SKIP() << "minisign is not installed (scripts/setup installs it)";
    testing_support::TestHttpsServer server;
    const auto& root = server.root();

    // The new client folder, packed as the release artifact; a tampered copy of it.
    testing_support::TempDir work;
    const auto build = work.path() + "/build";
    fs::create_directories(build);
    write_file(build + "/.installed", "9.0.0\n");
    write_file(build + "/integration_tests", "the new executable");
    write_file(build + "/new-version.txt", "9.0.0");
    shell("tar -czf " + root + "/update.tar.gz -C " + build + " .");
    shell("cp " + root + "/update.tar.gz " + root + "/tampered.tar.gz && printf x >> " + root +
          "/tampered.tar.gz");
    const auto good_signature = key.sign(root + "/update.tar.gz");
    const auto other_signature = other_key.sign(root + "/update.tar.gz");
    const auto archive_size = fs::file_size(root + "/update.tar.gz");

    auto manifest = [&](std::string version, std::string platform, std::string file,
                        std::string signature) {
        return Json{
            {"version", version},
            {"notes", "Fixes"},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms", {{platform, {{"url", server.url(file)}, {"signature", signature}}}}}}
            .dump();
    };
    write_file(root + "/good.json",
               manifest("9.0.0", "linux-x86_64", "update.tar.gz", good_signature));
    write_file(root + "/older.json",
               manifest("0.1.23", "linux-x86_64", "update.tar.gz", good_signature));
    write_file(root + "/unsigned.json", manifest("9.0.0", "linux-x86_64", "update.tar.gz", ""));
    write_file(root + "/other.json",
               manifest("9.0.0", "windows-x86_64", "update.tar.gz", good_signature));
    write_file(root + "/tampered.json",
               manifest("9.0.0", "linux-x86_64", "tampered.tar.gz", good_signature));
    write_file(root + "/otherkey.json",
               manifest("9.0.0", "linux-x86_64", "update.tar.gz", other_signature));
    write_file(root + "/broken.json", "{ not json");

    // The running client's folder, not yet marked as installed.
    const auto folder = work.path() + "/installed/client";
    fs::create_directories(folder);
    write_file(folder + "/old-version.txt", "0.1.24");

    ScopedEnv endpoint("TAVRIX_TEST_UPDATER_ENDPOINT", server.url("latest.json"));
    ScopedEnv pubkey("TAVRIX_TEST_UPDATER_PUBKEY", key.pubkey_base64());
    ScopedEnv ca("TAVRIX_TEST_UPDATER_CA_FILE", server.ca_file());
    ScopedEnv install_dir("TAVRIX_TEST_UPDATER_INSTALL_DIR", folder);

    auto context = testing_support::page_app_context("test.updater", {{"/index.html", kPage}});
    ASSERT_TRUE(context) << context.error().text;
    context->package.version = *atrium::SemVer::parse("0.1.24");
    context->global_api_scripts.push_back(atrium::scripts::kApiUpdaterJs);
    Json report;
    std::vector<std::string> listing_before_install;
    atrium::Builder builder;
    builder.plugin(atrium::plugins::updater());
    builder.invoke_handler([&](atrium::AppHandle& app, atrium::Invoke& call) {
        const auto& body = std::get<Json>(call.body);
        if (call.command == "test_serve") {
            shell("cp " + root + "/" + body["name"].get<std::string>() + ".json " + root +
                  "/latest.json");
        } else if (call.command == "test_mark_installed") {
            for (const auto& entry : fs::directory_iterator(work.path() + "/installed"))
                listing_before_install.push_back(entry.path().filename().string());
            write_file(folder + "/.installed", "0.1.24\n");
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
    ASSERT_TRUE(code);
    ASSERT_EQ(*code, 0) << "the page did not report within 60 s";

    const auto& r = report;
    auto error_of = [&](const char* key) {
        return r[key].value("error", std::string("(no error)"));
    };
    EXPECT_EQ(r["older"], Json::parse(R"({"ok":null})"))
        << "a version that is not newer is no update";
    EXPECT_NE(error_of("unsigned").find("has no signature"), std::string::npos)
        << error_of("unsigned");
    EXPECT_NE(error_of("other").find("no build for linux-x86_64"), std::string::npos)
        << error_of("other");
    EXPECT_NE(error_of("broken").find("is not JSON"), std::string::npos) << error_of("broken");
    EXPECT_NE(error_of("tampered").find("does not match its contents"), std::string::npos)
        << error_of("tampered");
    EXPECT_NE(error_of("otherkey").find("signed by another key"), std::string::npos)
        << error_of("otherkey");
    EXPECT_EQ(r["meta"], Json::parse(R"({"version":"9.0.0","currentVersion":"0.1.24","body":"Fixes",
                                         "date":"2026-12-01T10:00:00Z"})"));
    EXPECT_EQ(r["download"], Json::parse(R"({"ok":null})"));

    const auto& events = r["events"];
    ASSERT_GE(events.size(), 3u) << events.dump();
    EXPECT_EQ(events.front()["event"], "Started");
    EXPECT_EQ(events.back()["event"], "Finished");
    std::uint64_t received = 0;
    for (const auto& e : events)
        if (e["event"] == "Progress") received += e["data"]["chunkLength"].get<std::uint64_t>();
    EXPECT_EQ(received, archive_size);

    EXPECT_NE(error_of("notInstalled").find("does not run from an installed folder"),
              std::string::npos)
        << error_of("notInstalled");
    EXPECT_EQ(listing_before_install, std::vector<std::string>{"client"})
        << "refused updates leave nothing beside the folder";
    EXPECT_EQ(r["install"], Json::parse(R"({"ok":null})"));
    EXPECT_TRUE(fs::exists(folder + "/new-version.txt"));
    EXPECT_FALSE(fs::exists(folder + "/old-version.txt"));
    std::vector<std::string> after;
    for (const auto& entry : fs::directory_iterator(work.path() + "/installed"))
        after.push_back(entry.path().filename().string());
    EXPECT_EQ(after, std::vector<std::string>{"client"})
        << "the old contents and the staging are gone";
    EXPECT_EQ(r["afterInstall"], Json::parse(R"({"ok":null})"))
        << "the installed version is not offered again";
    EXPECT_NE(error_of("unknownRid").find("no update with the resource id 999"), std::string::npos);
}

}  // namespace
