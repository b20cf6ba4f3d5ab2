// The updater from a page in the real web view, against a local HTTPS server with a test
// certificate authority and a minisign test key: which manifests are updates (a deeply nested
// one is refused), which downloads are refused before anything is written (a trickling or
// oversize body and a legacy signature included), progress on the page's channel, the clear
// error of a client that does not run from an installed folder, installs refused after
// unpacking (an old release offered as new, no executable), the clean-up of what an
// interrupted install left, and the swap of the installed folder followed by the restart.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "atrium/App.h"
#include "atrium/AppCore.h"
#include "atrium/Plugins.h"
#include "support/PageApp.h"
#include "support/TestHttpsServer.h"
#include "support/UpdateSigning.h"

namespace {

using atrium::Json;
using testing_support::shell;
using testing_support::write_file;
namespace fs = std::filesystem;

// test_serve copies the named manifest over latest.json before each check, so every case goes
// through the one endpoint. The first report holds each case's settled result. The second is sent
// only if the final good install returns instead of restarting, and the handler then exits.
constexpr const char* kPage = R"html(<!doctype html><html><body><script>
const A = window.__ATRIUM__;
const U = A.updater;
const serve = (name) => A.invoke("test_serve", { name });
async function settle(promise) {
  try { return { ok: await promise }; } catch (e) { return { error: e }; }
}
async function install(name) {
  await serve(name);
  const update = await U.check();
  return settle(update.downloadAndInstall());
}
(async () => {
  const r = {};
  for (const name of ["older", "unsigned", "other", "broken", "deep"]) {
    await serve(name);
    r[name] = await settle(U.check());
  }
  for (const name of ["tampered", "otherkey", "legacy", "oversize", "trickle"])
    r[name] = await install(name);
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
  await A.invoke("test_mark_installed", { installed: false });
  r.notInstalled = await settle(update.install());
  await A.invoke("test_mark_installed", { installed: true });
  for (const name of ["rollback", "notexec"]) r[name] = await install(name);
  r.replaced = await settle(update.install());
  r.unknownRid = await settle(A.invoke("plugin:updater|install", { rid: 999 }));
  await A.invoke("test_report", r);
  await serve("good");
  const good = await U.check();
  const installed = await settle(good.downloadAndInstall());
  await A.invoke("test_report", { installed });
})();
</script></body></html>)html";

// Sets an environment variable for the object's lifetime and unsets it on destruction, so any
// earlier value is lost, not restored. name_ is only a pointer, so the string must outlive the
// object, as the literals passed here do.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { unsetenv(name_); }

  private:
    const char* name_;
};

TEST(Updater, APageChecksDownloadsVerifiesSwapsInTheInstalledFolderAndRestarts) {
    // other_key signs the good archive to make a valid signature from a key the client does not
    // trust.
    testing_support::MinisignKey key, other_key;
    // usable() is false when minisign is missing, and every case below depends on signing.
    if (!key.usable()) GTEST_SKIP() << "minisign is not installed (scripts/setup installs it)";
    testing_support::TestHttpsServer server;
    // Sends headers and then one byte every half second, for ever; it starts writing after the
    // server's start-up probe has come and gone, so that the first real client gets it all.
    testing_support::TestHttpsServer trickling(
        "sleep 2; printf 'HTTP/1.0 200 OK\\r\\nContent-Length: 20000\\r\\n\\r\\n'; "
        "while :; do printf x; sleep 0.5; done");
    // Files written under root are served by server under the same names.
    const auto& root = server.root();

    // Client folders packed as release artifacts, each signed with the test key: the new
    // release; an old release (its marker says 0.1.0) that the manifest offers as 9.0.0; one
    // whose executable is not executable; a large one.
    testing_support::TempDir work;
    // Builds a release folder holding a .installed marker, a dummy executable and a version file,
    // tars it into root, and returns the test key's signature of the archive.
    auto pack = [&](const std::string& name, const std::string& version, const char* mode) {
        const auto dir = work.path() + "/" + name;
        fs::create_directories(dir);
        write_file(dir + "/.installed", version + "\n");
        write_file(dir + "/integration_tests", "the new executable");
        // The mode is read in base 8. For example, "755" becomes 0755, while "644" becomes 0644,
        // which has no execute bits.
        fs::permissions(dir + "/integration_tests", fs::perms(std::stoi(mode, nullptr, 8)));
        write_file(dir + "/new-version.txt", version);
        shell("tar -czf " + root + "/" + name + ".tar.gz -C " + dir + " .");
        return key.sign(root + "/" + name + ".tar.gz");
    };
    const auto good_signature = pack("update", "9.0.0", "755");
    const auto old_signature = pack("old", "0.1.0", "755");
    const auto notexec_signature = pack("notexec", "9.0.0", "644");
    // This archive holds 65536 random bytes, twice the 32768-byte limit set below. It is validly
    // signed, so only its size can refuse it.
    shell("head -c 65536 /dev/urandom > " + root + "/large.tar.gz");
    const auto large_signature = key.sign(root + "/large.tar.gz");
    // One byte appended after signing makes the contents differ from what good_signature covers.
    shell("cp " + root + "/update.tar.gz " + root + "/tampered.tar.gz && printf x >> " + root +
          "/tampered.tar.gz");
    const auto other_signature = other_key.sign(root + "/update.tar.gz");
    const auto legacy_signature = key.sign(root + "/update.tar.gz", /*legacy=*/true);
    // The Progress chunk lengths must add up to this size.
    const auto archive_size = fs::file_size(root + "/update.tar.gz");

    // Each manifest has one platform entry. The cases change version, platform, URL or signature
    // one at a time from the good manifest.
    auto manifest = [&](std::string version, std::string platform, std::string url,
                        std::string signature) {
        return Json{{"version", version},
                    {"notes", "Fixes"},
                    {"pub_date", "2026-12-01T10:00:00Z"},
                    {"platforms", {{platform, {{"url", url}, {"signature", signature}}}}}}
            .dump();
    };
    const auto linux = "linux-x86_64";
    const auto update_url = server.url("update.tar.gz");
    write_file(root + "/good.json", manifest("9.0.0", linux, update_url, good_signature));
    // 0.1.23 is older than the current 0.1.24, so the check resolves with null.
    write_file(root + "/older.json", manifest("0.1.23", linux, update_url, good_signature));
    write_file(root + "/unsigned.json", manifest("9.0.0", linux, update_url, ""));
    // Only a Windows build is offered, so nothing matches linux-x86_64.
    write_file(root + "/other.json",
               manifest("9.0.0", "windows-x86_64", update_url, good_signature));
    write_file(root + "/tampered.json",
               manifest("9.0.0", linux, server.url("tampered.tar.gz"), good_signature));
    write_file(root + "/otherkey.json", manifest("9.0.0", linux, update_url, other_signature));
    write_file(root + "/legacy.json", manifest("9.0.0", linux, update_url, legacy_signature));
    write_file(root + "/oversize.json",
               manifest("9.0.0", linux, server.url("large.tar.gz"), large_signature));
    write_file(root + "/trickle.json",
               manifest("9.0.0", linux, trickling.url("update.tar.gz"), good_signature));
    write_file(root + "/rollback.json",
               manifest("9.0.0", linux, server.url("old.tar.gz"), old_signature));
    write_file(root + "/notexec.json",
               manifest("9.0.0", linux, server.url("notexec.tar.gz"), notexec_signature));
    write_file(root + "/broken.json", "{ not json");
    // An update in every other way, with a member of 200,000 nested lists (400 KB).
    auto deep = manifest("9.0.0", linux, update_url, good_signature);
    // Inserting after the opening brace gives {"x":[[[...]]],"version":...}, nesting 200,000
    // levels against the limit of 64.
    deep.insert(1, "\"x\":" + std::string(200'000, '[') + std::string(200'000, ']') + ",");
    write_file(root + "/deep.json", deep);

    // The running client's installed folder, with what an interrupted install left beside it.
    const auto folder = work.path() + "/installed/client";
    fs::create_directories(folder);
    write_file(folder + "/old-version.txt", "0.1.24");
    write_file(folder + "/.installed", "0.1.24\n");
    // The staging folder and archive beside the installed folder are named like an interrupted
    // install's. The first report's listing must show them removed.
    fs::create_directories(work.path() + "/installed/.client-update-Ab12Cd/webext");
    write_file(work.path() + "/installed/.client-update-Ab12Cd/webext/x.so", "left over");
    write_file(work.path() + "/installed/.client-update-Ef34Gh.tar.gz", "left over");

    // These variables point the updater at this setup: the endpoint, the test public key, the
    // servers' authorities, the installed folder, a 32768-byte size limit and a 3-second download
    // limit. XDG_CACHE_HOME moves the download cache into work.
    ScopedEnv endpoint("TAVRIX_TEST_UPDATER_ENDPOINT", server.url("latest.json"));
    ScopedEnv pubkey("TAVRIX_TEST_UPDATER_PUBKEY", key.pubkey_base64());
    const auto both_authorities = work.path() + "/ca.pem";
    // The trickling server has an authority of its own, so one file holds both.
    shell("cat " + server.ca_file() + " " + trickling.ca_file() + " > " + both_authorities);
    ScopedEnv ca("TAVRIX_TEST_UPDATER_CA_FILE", both_authorities);
    ScopedEnv install_dir("TAVRIX_TEST_UPDATER_INSTALL_DIR", folder);
    ScopedEnv max_bytes("TAVRIX_TEST_UPDATER_MAX_BYTES", "32768");
    ScopedEnv seconds("TAVRIX_TEST_UPDATER_DOWNLOAD_SECONDS", "3");
    ScopedEnv cache("XDG_CACHE_HOME", work.path() + "/cache");

    auto context = testing_support::page_app_context("test.updater", {{"/index.html", kPage}});
    ASSERT_TRUE(context) << context.error().text;
    // The current version 0.1.24 matches the installed folder's marker and is newer than
    // older.json's 0.1.23.
    context->package.version = *atrium::SemVer::parse("0.1.24");
    context->global_api_scripts.push_back(atrium::scripts::kApiUpdaterJs);
    std::vector<Json> reports;
    std::vector<std::string> listing_at_report;
    atrium::Builder builder;
    builder.plugin(atrium::plugins::updater());
    builder.invoke_handler([&](atrium::AppHandle& app, atrium::Invoke& call) {
        const auto& body = std::get<Json>(call.body);
        if (call.command == "test_serve") {
            // Copies the named manifest over latest.json, the endpoint the updater checks.
            shell("cp " + root + "/" + body["name"].get<std::string>() + ".json " + root +
                  "/latest.json");
        } else if (call.command == "test_mark_installed") {
            // Removing .installed makes the folder count as not installed, which gives the
            // notInstalled error. Writing it back restores the installed state.
            if (body["installed"].get<bool>())
                write_file(folder + "/.installed", "0.1.24\n");
            else
                fs::remove(folder + "/.installed");
        } else if (call.command == "test_report") {
            reports.push_back(body);
            // The listing is taken at the first report, before the final install, to show that
            // refused installs left nothing beside the folder.
            if (reports.size() == 1) {
                for (const auto& entry : fs::directory_iterator(work.path() + "/installed"))
                    listing_at_report.push_back(entry.path().filename().string());
            } else {
                app.exit(0);  // the install failed: the client would have restarted
            }
        } else {
            // Commands not handled here return false.
            return false;
        }
        call.responder.resolve(nullptr);
        return true;
    });
    auto app = builder.build(std::move(*context));
    ASSERT_TRUE(app) << app.error().text;
    // A restart replaces the process image: here with a program that is not there, so that the
    // test sees the attempt as run()'s error.
    const auto restart_path = work.path() + "/restarted-client";
    app->handle().core()->launch_executable = restart_path;
    // A successful install restarts by exec, so an error from run is the expected result. A plain
    // exit code means no restart was tried.
    auto code = testing_support::run_with_limit(*app);
    ASSERT_FALSE(code) << "the client ended without restarting: " << Json(reports).dump();
    EXPECT_NE(code.error().text.find("restarting the application failed: execv(" + restart_path),
              std::string::npos)
        << code.error().text;

    // Exactly one report must arrive: a second would mean the final install failed.
    ASSERT_EQ(reports.size(), 1u) << Json(reports).dump();
    const auto& r = reports.front();
    // Returns a case's error text, or "(no error)" when it resolved, so each failed substring
    // check prints something readable.
    auto error_of = [&](const char* key) {
        return r[key].value("error", std::string("(no error)"));
    };
    EXPECT_EQ(r["older"], Json::parse(R"({"ok":null})"))
        << "a version that is not newer is no update";
    // Each case is paired with part of its expected error. Matching by substring leaves the rest
    // of the message free.
    const std::pair<const char*, std::string> refused[] = {
        {"unsigned", "has no signature"},
        {"other", "no build for linux-x86_64"},
        {"broken", "is not JSON"},
        {"deep", "is nested deeper than 64 levels"},
        {"tampered", "does not match its contents"},
        {"otherkey", "signed by another key"},
        {"legacy", "minisign's legacy form, which the updater refuses"},
        {"oversize", "larger than 32768 bytes"},
        {"trickle", "did not finish within 3 s"},
        {"notInstalled", "does not run from an installed folder"},
        {"rollback", "the update holds version 0.1.0, not the offered 9.0.0"},
        {"notexec", "\"integration_tests\" is not an executable file"},
        {"replaced", "no update with the resource id"},
        {"unknownRid", "no update with the resource id 999"},
    };
    for (const auto& [name, part] : refused)
        EXPECT_NE(error_of(name).find(part), std::string::npos) << name << ": " << error_of(name);
    EXPECT_EQ(r["meta"], Json::parse(R"({"version":"9.0.0","currentVersion":"0.1.24","body":"Fixes",
                                         "date":"2026-12-01T10:00:00Z"})"));
    EXPECT_EQ(r["download"], Json::parse(R"({"ok":null})"));

    const auto& events = r["events"];
    // At least Started, one Progress and Finished must arrive.
    ASSERT_GE(events.size(), 3u) << events.dump();
    EXPECT_EQ(events.front()["event"], "Started");
    EXPECT_EQ(events.back()["event"], "Finished");
    std::uint64_t received = 0;
    for (const auto& e : events)
        if (e["event"] == "Progress") received += e["data"]["chunkLength"].get<std::uint64_t>();
    // The chunk lengths of all Progress events must add up to the archive's size on disk.
    EXPECT_EQ(received, archive_size);

    EXPECT_EQ(listing_at_report, std::vector<std::string>{"client"})
        << "refused updates leave nothing beside the folder, and the leftovers of an interrupted "
           "install are gone";
    // The app's cache folder under XDG_CACHE_HOME must be empty after all the downloads.
    EXPECT_TRUE(fs::is_empty(work.path() + "/cache/test.updater"))
        << "downloads have no name on disk";
    // After the swap, the folder holds the new release's files and none of the old ones.
    EXPECT_TRUE(fs::exists(folder + "/new-version.txt"));
    EXPECT_FALSE(fs::exists(folder + "/old-version.txt"));
    std::vector<std::string> after;
    for (const auto& entry : fs::directory_iterator(work.path() + "/installed"))
        after.push_back(entry.path().filename().string());
    EXPECT_EQ(after, std::vector<std::string>{"client"})
        << "the old contents and the staging are gone";
}

}  // namespace
