// `cmake --install` lays out a client that runs: a "tavrix" link opened through the desktop
// starts the installed copy, whose page reads that link through the deep-link plugin; a second
// start with another link hands over to it and the page never sees the second link; the
// installed copy updates its own folder, ends and starts again from the new folder. The install
// lists every file it lays out.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "atrium/Config.h"
#include "support/ClientFixture.h"
#include "support/Subprocess.h"
#include "support/TestHttpsServer.h"
#include "support/TinyHttpServer.h"
#include "support/UpdateSigning.h"

namespace {

using namespace std::chrono_literals;
using testing_support::shell;
using testing_support::Subprocess;
using testing_support::wait_until;
namespace fs = std::filesystem;

// The page reports, every 200 ms, to the server that served it: the links getCurrent answers and,
// when started with "tavrix://room/update" and the server asks for it (once), how updating
// itself went.
constexpr const char* kPage = R"html(<!doctype html><html><body><script>
const A = window.__ATRIUM__;
async function run() {
  if (location.pathname.startsWith("/desktop-annotation/")) return;  // the overlay windows
  const r = {};
  try { r.links = await A.deepLink.getCurrent(); } catch (e) { r.linksError = String(e); }
  if (r.links && r.links[0] === "tavrix://room/update" &&
      (await (await fetch("/update-once")).text()) === "yes") {
    try {
      const update = await A.updater.check();
      r.version = update && update.version;
      await update.downloadAndInstall();
      r.installed = true;
    } catch (e) { r.installError = String(e); }
  }
  const text = JSON.stringify(r);
  const send = () => fetch("/report?" + encodeURIComponent(text)).catch(() => {});
  setInterval(send, 200);
  send();
}
run();
</script></body></html>)html";

// A development server on 127.0.0.1: serves the page, keeps the last report.
class PageServer {
  public:
    PageServer()
        : server_([this](const testing_support::HttpRequest& request) {
              if (request.path == "/update-once")
                  return testing_support::HttpAnswer{
                      .content_type = "text/plain",
                      .body = update_asked_.exchange(true) ? "no" : "yes"};
              if (!request.path.starts_with("/report?"))
                  return testing_support::HttpAnswer{.body = kPage};
              std::lock_guard guard(mutex_);
              report_ = decode(request.path.substr(8));
              return testing_support::HttpAnswer{.content_type = "text/plain", .body = "ok"};
          }) {}
    [[nodiscard]] std::string url() const { return server_.url(); }
    void forget_report() {
        std::lock_guard guard(mutex_);
        report_.clear();
    }
    [[nodiscard]] std::string last_report() {
        std::lock_guard guard(mutex_);
        return report_;
    }

  private:
    static std::string decode(const std::string& text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '%' && i + 2 < text.size()) {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    }

    std::mutex mutex_;  // guards report_
    std::string report_;
    std::atomic<bool> update_asked_{false};
    testing_support::TinyHttpServer server_;  // last: it stops before the members it uses go
};

class InstalledClient : public testing_support::ClientFixture {
  protected:
    static void install(const std::string& prefix) {
        shell("'" CMAKE_COMMAND "' --install '" TAVRIX_BUILD_DIR "' --prefix " + prefix +
              " >/dev/null 2>&1");
    }
    void SetUp() override {
#if !TAVRIX_TEST_HOOKS
        GTEST_SKIP()
            << "needs the test-only hooks (the shipped client's own test is ShippedClient)";
#endif
    }
    [[nodiscard]] std::vector<std::string> client_env(const PageServer& server) const {
        return {"TAVRIX_DEV=1", "TAVRIX_DEV_URL_FOR_TESTING=" + server.url(),
                "XDG_RUNTIME_DIR=" + runtime_.path(), "HOME=" + home_.path()};
    }
};

TEST_F(InstalledClient, InstallsARunnableClientThatReadsTheLinkItWasStartedWith) {
    testing_support::TempDir prefix;
    const auto p = prefix.path() + "/with space";  // the desktop's reader must keep it whole
    shell("'" CMAKE_COMMAND "' --install '" TAVRIX_BUILD_DIR "' --prefix '" + p +
          "' >/dev/null 2>&1");
    for (const char* path :
         {"/bin/tavrix", "/lib/tavrix/tavrix", "/lib/tavrix/webext/libatrium-webext.so",
          "/lib/tavrix/ffmpeg", "/lib/tavrix/.installed", "/share/applications/tavrix.desktop",
          "/share/icons/hicolor/256x256/apps/tavrix.png",
          "/share/icons/hicolor/16x16/apps/tavrix.png"})
        EXPECT_TRUE(fs::exists(p + path)) << path;
    // The install's list of files is the prefix's files, so removing what it lists leaves
    // nothing behind.
    std::set<std::string> listed, laid_out;
    std::ifstream manifest(TAVRIX_BUILD_DIR "/install_manifest.txt");
    for (std::string line; std::getline(manifest, line);) listed.insert(line);
    for (const auto& entry : fs::recursive_directory_iterator(p))
        if (!entry.is_directory() || entry.is_symlink()) laid_out.insert(entry.path().string());
    EXPECT_EQ(listed, laid_out);
    std::ifstream desktop(p + "/share/applications/tavrix.desktop");
    std::stringstream entry;
    entry << desktop.rdbuf();
    EXPECT_NE(entry.str().find("MimeType=x-scheme-handler/tavrix;"), std::string::npos)
        << entry.str();
    EXPECT_NE(entry.str().find("Exec=\"" + p + "/bin/tavrix\" %u"), std::string::npos)
        << entry.str();
    EXPECT_EQ(shell("'" + p + "/lib/tavrix/ffmpeg' -hide_banner -version | head -c 14"),
              "ffmpeg version");

    // The desktop knows the entry once it is the scheme's handler (README); a link opened
    // through the desktop then starts the installed copy with the link.
    PageServer server;
    testing_support::TempDir config;
    auto env = client_env(server);
    env.push_back("XDG_DATA_HOME=" + p + "/share");
    env.push_back("XDG_CONFIG_HOME=" + config.path());
    EXPECT_EQ(Subprocess({"/usr/bin/gio", "mime", "x-scheme-handler/tavrix", "tavrix.desktop"}, env)
                  .wait_for_exit(10s),
              0);
    EXPECT_EQ(Subprocess({"/usr/bin/gio", "open", "tavrix://room/42"}, env).wait_for_exit(10s), 0);
    EXPECT_TRUE(wait_until([&] { return !server.last_report().empty(); }, 45s));
    EXPECT_EQ(server.last_report(), R"({"links":["tavrix://room/42"]})");
    const auto pid_text = shell("pgrep -n -f '^" + p + "/bin/tavrix tavrix://room/42$'");
    ASSERT_FALSE(pid_text.empty()) << "the desktop started the installed copy";
    const pid_t first = std::stoi(pid_text);
    struct EndOnExit {
        pid_t pid;
        ~EndOnExit() {
            if (kill(pid, 0) == 0) kill(pid, SIGTERM);
        }
    } end_first{first};

    Subprocess second({p + "/bin/tavrix", "tavrix://room/99"}, env);
    EXPECT_EQ(second.wait_for_exit(20s), 0) << second.stderr_text();
    server.forget_report();
    EXPECT_TRUE(wait_until([&] { return !server.last_report().empty(); }, 10s))
        << "the page reports again";
    EXPECT_EQ(server.last_report(), R"({"links":["tavrix://room/42"]})")
        << "a second start's link stays out";
    EXPECT_EQ(kill(first, SIGTERM), 0);
    EXPECT_TRUE(wait_until([&] { return kill(first, 0) != 0; }, 20s));
}

TEST_F(InstalledClient, TheInstalledCopyUpdatesItsFolderAndTheNewFolderRuns) {
    testing_support::MinisignKey key;
    if (!key.usable()) GTEST_SKIP() << "minisign is not installed (scripts/setup installs it)";
    testing_support::TempDir prefix, release;
    const auto& p = prefix.path();
    install(p);
    // The release: a fresh install's client folder with a file of its own and its version in
    // the marker, packed and signed.
    install(release.path());
    testing_support::write_file(release.path() + "/lib/tavrix/release-9.txt", "9.0.0");
    testing_support::write_file(release.path() + "/lib/tavrix/.installed", "9.0.0\n");
    testing_support::TestHttpsServer https;
    const auto archive = https.root() + "/tavrix-9.0.0.tar.gz";
    shell("tar -czf " + archive + " -C " + release.path() + "/lib/tavrix .");
    atrium::Json manifest = {
        {"version", "9.0.0"},
        {"notes", "Fixes"},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", https.url("tavrix-9.0.0.tar.gz")}, {"signature", key.sign(archive)}}}}}};
    testing_support::write_file(https.root() + "/latest.json", manifest.dump());

    PageServer server;
    auto env = client_env(server);
    env.push_back("TAVRIX_TEST_UPDATER_ENDPOINT=" + https.url("latest.json"));
    env.push_back("TAVRIX_TEST_UPDATER_PUBKEY=" + key.pubkey_base64());
    env.push_back("TAVRIX_TEST_UPDATER_CA_FILE=" + https.ca_file());
    {
        // The client installs the update, ends and starts again as the new executable in the
        // same process, with the same arguments; that run is not asked to update.
        Subprocess updating({p + "/bin/tavrix", "tavrix://room/update"}, env);
        const std::string link_only = R"({"links":["tavrix://room/update"]})";
        EXPECT_TRUE(
            updating.wait_while_running([&] { return server.last_report() == link_only; }, 90s))
            << server.last_report() << updating.stderr_text();
        EXPECT_EQ(shell("readlink /proc/" + std::to_string(updating.pid()) + "/exe"),
                  p + "/lib/tavrix/tavrix")
            << "the running executable is the new folder's";
        updating.send_signal(SIGTERM);
        EXPECT_EQ(updating.wait_for_exit(20s), 0) << updating.stderr_text();
    }
    EXPECT_TRUE(fs::exists(p + "/lib/tavrix/release-9.txt")) << "the release's folder is in place";
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(p + "/lib"))
        beside.push_back(entry.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"tavrix"}) << "no staging or old folder is left";

    server.forget_report();
    Subprocess updated({p + "/bin/tavrix", "tavrix://room/7"}, env);
    EXPECT_TRUE(updated.wait_while_running([&] { return !server.last_report().empty(); }, 45s))
        << updated.stderr_text();
    EXPECT_EQ(server.last_report(), R"({"links":["tavrix://room/7"]})")
        << "the updated client runs";
}

}  // namespace
