// The real client's window state and restart: the main window's size survives an orderly end
// (SIGTERM) and a restart that the page asks for, through the state file in the client's
// configuration folder.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "atrium/Config.h"
#include "support/ClientFixture.h"
#include "support/Subprocess.h"
#include "support/TinyHttpServer.h"

namespace {

using atrium::Json;
using testing_support::shell;
using testing_support::wait_until;
using namespace std::chrono_literals;

class ClientPlugins : public testing_support::ClientFixture {
  protected:
    std::string config_env() const { return "XDG_CONFIG_HOME=" + config_.path(); }
    std::string state_file() const {
        return config_.path() + "/tech.tavrix.desktop/.window-state.json";
    }
    static void resize(const std::string& id, int width, int height) {
        shell("xdotool windowsize --sync " + id + " " + std::to_string(width) + " " +
              std::to_string(height));
    }
    static bool has_size(const std::string& id, const std::string& size) {
        return shell("xdotool getwindowgeometry " + id).find("Geometry: " + size) !=
               std::string::npos;
    }

    testing_support::TempDir config_;
};

TEST_F(ClientPlugins, WindowSizeSurvivesAnOrderlyEndAndTheNextStart) {
    {
        auto client = start_client({config_env()});
        auto id = wait_for_main(*client);
        ASSERT_FALSE(id.empty());
        resize(id, 1100, 700);
        ASSERT_TRUE(wait_until([&] { return has_size(id, "1100x700"); }, 5s));
        client->send_signal(SIGTERM);
        ASSERT_EQ(client->wait_for_exit(10s), 0) << client->stderr_text();
    }
    std::ifstream in(state_file());
    std::stringstream text;
    text << in.rdbuf();
    auto saved = Json::parse(text.str(), nullptr, false);
    EXPECT_EQ(saved["main"]["width"], 1100) << text.str();
    EXPECT_EQ(saved["main"]["height"], 700) << text.str();

    auto again = start_client({config_env()});
    auto id = wait_for_main(*again);
    EXPECT_TRUE(wait_until([&] { return has_size(id, "1100x700"); }, 5s))
        << shell("xdotool getwindowgeometry " + id);
}

// A child process: its id and start time (which tell it from a later process of the same id)
// and its state letter ("Z" for an ended child that nobody has waited for).
struct ChildProcess {
    std::string id, state;
    bool operator<(const ChildProcess& other) const { return id < other.id; }
};

// The child processes of `parent`, each as "pid@start-time" with its state.
std::set<ChildProcess> children_of(int parent) {
    std::set<ChildProcess> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
        // pid (name) state ppid ... with the start time as field 22
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::vector<std::string> field(20);
        for (auto& f : field) fields >> f;
        if (field[1] != std::to_string(parent)) continue;
        const auto name = line.substr(line.find('('), line.rfind(')') - line.find('(') + 1);
        children.insert({line.substr(0, line.find(' ')) + "@" + field[19] + " " + name, field[0]});
    }
    return children;
}

// Polls "/go" until the test answers "restart" there, then asks the client to restart.
constexpr char kRestartingPage[] = R"html(<!doctype html><html><body><script>
(async () => {
  for (;;) {
    const answer = await fetch("/go").then((r) => r.text()).catch(() => "");
    if (answer === "restart") return window.__ATRIUM__.invoke("plugin:process|restart", {});
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
})();
</script></body></html>)html";

TEST_F(ClientPlugins, PageRestartsTheClientWhichComesBackWithItsWindowSize) {
    std::atomic<int> page_loads{0};
    std::atomic<bool> restart{false};
    testing_support::TinyHttpServer server([&](const testing_support::HttpRequest& request) {
        testing_support::HttpAnswer answer;
        if (request.path == "/go") {
            answer.body = restart.exchange(false) ? "restart" : "wait";
        } else if (request.path == "/" || request.path == "/index.html") {
            ++page_loads;
            answer.body = kRestartingPage;
        } else {
            answer.body = "<!doctype html>";  // the overlay windows' pages
        }
        return answer;
    });
    ASSERT_GT(server.port(), 0);
    auto client = start_client(
        {config_env(), "TAVRIX_DEV=1", "TAVRIX_DEV_URL_FOR_TESTING=" + server.origin() + "/"});
    auto id = wait_for_main(*client);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(client->wait_while_running([&] { return page_loads == 1; }, kStartLimit));
    resize(id, 1000, 650);
    ASSERT_TRUE(wait_until([&] { return has_size(id, "1000x650"); }, 5s));
    const auto old_children = children_of(client->pid());
    ASSERT_FALSE(old_children.empty()) << "the web engine's processes";

    restart = true;
    ASSERT_TRUE(client->wait_while_running([&] { return page_loads == 2; }, kStartLimit))
        << client->stderr_text();
    const auto again = wait_for_main(*client);
    ASSERT_FALSE(again.empty());
    EXPECT_TRUE(wait_until([&] { return has_size(again, "1000x650"); }, 5s))
        << shell("xdotool getwindowgeometry " + again);
    EXPECT_TRUE(client->running());
    // The old image's children are gone, none of them left behind unreaped.
    for (const auto& child : children_of(client->pid())) {
        EXPECT_FALSE(old_children.contains(child)) << child.id << " is left from before";
        EXPECT_NE(child.state, "Z") << child.id << " ended and was never waited for";
    }
    // The restarted client holds the single-instance claim: a further start hands over.
    auto second = start_client({config_env()});
    EXPECT_EQ(second->wait_for_exit(10s), 0) << second->stderr_text();
}

}  // namespace
