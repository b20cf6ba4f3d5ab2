// The tray icon and close-to-tray of the real client under the virtual display. The tray is
// read and clicked over D-Bus as a panel would, through a minimal watcher run by the test.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>

#include "support/ClientFixture.h"
#include "support/Subprocess.h"
#include "support/TrayWatcher.h"
#include "support/WindowManager.h"
#include "support/XEmbedTray.h"

namespace {

using namespace std::chrono_literals;
using testing_support::close_through_window_manager;
using testing_support::shell;
using testing_support::Subprocess;
using testing_support::TrayMenuEntry;
using testing_support::TrayWatcher;
using testing_support::wait_until;
using testing_support::XEmbedTray;

// Each helper runs xwininfo or xprop through shell, so its answer is the X server's view at the
// moment of the call. An id with no window gives empty output, and every predicate then answers
// false.
class ClientTray : public testing_support::ClientFixture {
  protected:
    // The result is the single "Map State" line xwininfo prints for the window. It is empty text
    // when the window is gone, because errors go to /dev/null and grep finds nothing.
    static std::string map_state(const std::string& id) {
        return shell("xwininfo -id " + id + " 2>/dev/null | grep 'Map State'");
    }
    // True only while the window still exists but is not mapped. A destroyed window gives empty
    // text and so false, which tells a hidden window from a closed one.
    static bool exists_unmapped(const std::string& id) {
        return map_state(id).find("IsUnMapped") != std::string::npos;
    }
    // This is the state the tests wait for after asking the client to show its window again.
    static bool is_viewable(const std::string& id) {
        return map_state(id).find("IsViewable") != std::string::npos;
    }
    // Minimized (ICCCM iconic state) rather than hidden.
    static bool is_iconic(const std::string& id) {
        // WM_STATE is set by the window manager. A window without that property gives empty output
        // and so counts as not iconic.
        return shell("xprop -id " + id + " WM_STATE 2>/dev/null").find("Iconic") !=
               std::string::npos;
    }
    // trayer, an XEmbed tray panel of its own, at the top right of the screen.
    static std::unique_ptr<Subprocess> start_trayer() {
        // The panel is a fixed strip of 100 by 32 pixels on the top edge, aligned right.
        return std::make_unique<Subprocess>(std::vector<std::string>{
            "/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
            "--width", "100", "--heighttype", "pixel", "--height", "32"});
    }
    // Whether the client's icon is docked in trayer's panel: a window of the client's class
    // among the panel's descendants.
    static bool docked_in_trayer() {
        // xwininfo -root -tree indents each window by its depth. The panel's subtree is therefore
        // the run of lines after the panel's line that are indented deeper than it.
        std::istringstream tree(shell("xwininfo -root -tree"));
        // npos means no panel subtree is open. Otherwise the value holds the indentation of the
        // panel's line.
        std::size_t panel_depth = std::string::npos;
        for (std::string line; std::getline(tree, line);) {
            const auto depth = line.find_first_not_of(' ');
            // A line at the panel's depth or shallower closes the subtree. For example, with the
            // panel at indent 6, a line at indent 6 ends it, while one at indent 9 stays inside.
            if (panel_depth != std::string::npos && depth <= panel_depth)
                panel_depth = std::string::npos;
            // This matches the class pair xwininfo prints for trayer's panel. A class match for
            // the client's window counts only while inside that subtree.
            if (line.find(R"(("panel" "trayer"))") != std::string::npos)
                panel_depth = depth;
            else if (panel_depth != std::string::npos &&
                     line.find(R"(("tavrix" "Tavrix"))") != std::string::npos)
                return true;
        }
        // No client window was found under a trayer panel, which includes the case where trayer
        // has not made its panel yet.
        return false;
    }
};

// The watcher is made before the client starts, so it is already there when the client looks for a
// tray host.
TEST_F(ClientTray, ShowsItsFiveItemMenuAndTitleAndItsItemsAct) {
    TrayWatcher watcher;
    auto client = start_client();
    auto id = wait_for_main(*client);
    ASSERT_FALSE(id.empty());
    // The item appears only once the client has registered it. stderr is attached so that a
    // failure at start-up explains itself.
    ASSERT_TRUE(client->wait_while_running([&] { return watcher.has_item(); }, kStartLimit))
        << client->stderr_text();

    std::vector<TrayMenuEntry> menu;
    // The menu is fetched again on each poll until it has exactly five entries. The last fetch
    // stays in menu: it gives the size in the failure message and the ids clicked below.
    ASSERT_TRUE(wait_until([&] { return (menu = watcher.menu()).size() == 5; }, 10s))
        << menu.size();
    // Labels and enabled flags are listed in menu order. Only the fourth entry, which stops remote
    // control, is expected to be disabled.
    const std::vector<std::pair<std::string, bool>> expected{
        {"Открыть Tavrix", true},
        {"Настройки\u2026", true},
        {"Микрофон вкл/выкл", true},
        {"Остановить удалённое управление", false},
        {"Выход", true},
    };
    std::vector<std::pair<std::string, bool>> shown;
    // Every entry must be visible and have an empty type, which in the D-Bus menu protocol marks a
    // normal item rather than a separator.
    for (const auto& entry : menu) {
        shown.emplace_back(entry.label, entry.enabled);
        EXPECT_TRUE(entry.visible);
        EXPECT_EQ(entry.type, "");
    }
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(watcher.item_property("Title"), std::optional<std::string>("Tavrix"));
    // The icon is given by name plus a theme path. The two together must name a PNG file on disk.
    auto icon_dir = watcher.item_property("IconThemePath");
    auto icon_name = watcher.item_property("IconName");
    ASSERT_TRUE(icon_dir && icon_name);
    EXPECT_TRUE(std::filesystem::is_regular_file(*icon_dir + "/" + *icon_name + ".png"));

    // "open" brings a hidden main window back.
    shell("xdotool windowunmap --sync " + id);
    // Unmapping with --sync hides the window before this check, so main_window_of no longer finds
    // it.
    ASSERT_TRUE(main_window_of(client->pid()).empty());
    // menu[0] is the open entry. The id is compared afterwards because the client must map the
    // same window again, not make a new one.
    ASSERT_TRUE(watcher.click(menu[0].id));
    EXPECT_TRUE(
        client->wait_while_running([&] { return main_window_of(client->pid()) == id; }, 10s));

    // The client may end before the menu library answers the click: only the exit tells.
    (void)watcher.click(menu[4].id);
    // Exit code 0 after the exit entry shows that it acted, even when the click itself got no
    // answer.
    EXPECT_EQ(client->wait_for_exit(10s), 0) << client->stderr_text();
}

TEST_F(ClientTray, OnAnXEmbedTrayALeftClickShowsMainAndBothButtonsOpenTheMenu) {
    auto client = start_client();
    auto id = wait_for_main(*client);
    ASSERT_FALSE(id.empty());
    // The docked icon is a window of the client too: the tray comes once "main" is known.
    XEmbedTray tray;
    ASSERT_TRUE(client->wait_while_running([&] { return tray.has_icon(); }, kStartLimit))
        << client->stderr_text();
    // This point lies 6 pixels inside the tray's origin on both axes, which is on the docked icon.
    // xdotool takes it as "x y".
    const std::string icon =
        std::to_string(XEmbedTray::kX + 6) + " " + std::to_string(XEmbedTray::kY + 6);

    // The right button opens the menu, whose first item brings the window back.
    shell("xdotool windowunmap --sync " + id);
    shell("xdotool mousemove --sync " + icon + " click 3 mousemove --sync 0 0");
    // The pause gives the menu time to open before Down selects its first entry and Return
    // activates it.
    shell("xdotool sleep 0.3 key Down Return");
    EXPECT_TRUE(wait_until([&] { return is_viewable(id); }, 10s));

    // The left button shows the window itself (and opens the menu too).
    shell("xdotool windowunmap --sync " + id);
    shell("xdotool mousemove --sync " + icon + " click 1 mousemove --sync 0 0");
    EXPECT_TRUE(wait_until([&] { return is_viewable(id); }, 10s));
    // Escape closes the menu that the left click opened. The client must still be running
    // afterwards.
    shell("xdotool key Escape");
    EXPECT_TRUE(client->running());
}

// With neither a watcher nor an XEmbed tray, the client must still come up and log nothing at
// CRITICAL level.
TEST_F(ClientTray, StartsWithoutATrayHost) {
    auto client = start_client();
    ASSERT_FALSE(wait_for_main(*client).empty());
    EXPECT_TRUE(client->running());
    EXPECT_EQ(client->stderr_text().find("CRITICAL"), std::string::npos) << client->stderr_text();
}

TEST_F(ClientTray, ClosingMainWithTheIconInATrayHidesIt) {
    TrayWatcher watcher;
    auto client = start_client();
    auto id = wait_for_main(*client);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(client->wait_while_running([&] { return watcher.has_item(); }, kStartLimit))
        << client->stderr_text();
    ASSERT_TRUE(close_through_window_manager(id));
    ASSERT_TRUE(wait_until([&] { return main_window_of(client->pid()).empty(); }, 10s));
    // An existing, unmapped, non-iconic window is what distinguishes hiding to the tray from
    // minimizing.
    EXPECT_TRUE(exists_unmapped(id));
    EXPECT_FALSE(is_iconic(id)) << "hidden to the tray, not minimized";
    EXPECT_TRUE(client->running());
}

TEST_F(ClientTray, AWindowHiddenInATrayThatEndsComesBackMinimizedAndTheIconReturnsWithATray) {
    if (!std::filesystem::exists("/usr/bin/trayer"))
        GTEST_SKIP() << "trayer is not installed (scripts/setup installs it)";
    auto trayer = start_trayer();
    auto client = start_client();
    auto id = wait_for_main(*client);
    ASSERT_FALSE(id.empty());
    // The function itself is the predicate, so the window tree is read again on each poll.
    ASSERT_TRUE(client->wait_while_running(docked_in_trayer, kStartLimit)) << client->stderr_text();
    ASSERT_TRUE(close_through_window_manager(id));
    // Both conditions together mark the window as hidden to the tray rather than minimized.
    ASSERT_TRUE(wait_until([&] { return exists_unmapped(id) && !is_iconic(id); }, 10s));

    // Ending trayer removes the only tray. The client must then turn the hidden window into a
    // minimized one so that it stays reachable.
    trayer->send_signal(SIGTERM);
    ASSERT_TRUE(wait_until([&] { return !trayer->running(); }, 10s));
    EXPECT_TRUE(client->wait_while_running([&] { return is_iconic(id); }, 10s))
        << "the window stays hidden with no icon to bring it back: " << map_state(id);

    // A new tray takes the icon again, and closing hides to it once more.
    trayer = start_trayer();
    ASSERT_TRUE(client->wait_while_running(docked_in_trayer, kStartLimit));
    // Activation brings the iconic window back before it is closed again. timeout stops xdotool if
    // the --sync wait never ends.
    shell("timeout 10 xdotool windowactivate --sync " + id);  // the wait below judges
    ASSERT_TRUE(wait_until([&] { return is_viewable(id); }, 10s));
    ASSERT_TRUE(close_through_window_manager(id));
    EXPECT_TRUE(wait_until([&] { return exists_unmapped(id) && !is_iconic(id); }, 10s));
    EXPECT_TRUE(client->running());
}

TEST_F(ClientTray, AWindowHiddenInAStatusNotifierPanelThatEndsComesBackMinimized) {
    // The watcher is held by pointer so that it can be destroyed partway through, taking the tray
    // host away while the client runs.
    auto watcher = std::make_unique<TrayWatcher>();
    auto client = start_client();
    auto id = wait_for_main(*client);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(client->wait_while_running([&] { return watcher->has_item(); }, kStartLimit))
        << client->stderr_text();
    ASSERT_TRUE(close_through_window_manager(id));
    ASSERT_TRUE(wait_until([&] { return exists_unmapped(id) && !is_iconic(id); }, 10s));

    // Destroying the watcher ends the only tray host. The hidden window must then become iconic.
    watcher.reset();
    EXPECT_TRUE(client->wait_while_running([&] { return is_iconic(id); }, 10s)) << map_state(id);
}

TEST_F(ClientTray, ClosingMainWithoutAnyTrayMinimizesItAndTheClientRuns) {
    auto client = start_client();
    auto id = wait_for_main(*client);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(close_through_window_manager(id));
    ASSERT_TRUE(wait_until([&] { return is_iconic(id); }, 10s))
        << "a hidden window could be brought back by a second start only";
    EXPECT_TRUE(client->running());

    // A second start brings it back, as the tray's "open" does.
    auto second = start_client();
    EXPECT_EQ(second->wait_for_exit(10s), 0) << second->stderr_text();
    EXPECT_TRUE(
        client->wait_while_running([&] { return main_window_of(client->pid()) == id; }, 10s));
}

TEST_F(ClientTray, AfterThePageSendsFalseClosingMainEndsTheClientWithCodeZero) {
#if !TAVRIX_TEST_HOOKS
    // Builds without TAVRIX_TEST_HOOKS skip this test, since the variable below is read by a
    // test-only hook.
    GTEST_SKIP() << "needs the test-only hooks";
#endif
    // The page's close-to-tray setting is forced to false, so closing main ends the client instead
    // of hiding it.
    auto client = start_client({"TAVRIX_CLOSE_TO_TRAY_PAYLOAD_FOR_TESTING=false"});
    auto id = wait_for_main(*client);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(close_through_window_manager(id));
    EXPECT_EQ(client->wait_for_exit(10s), 0) << client->stderr_text();
}

}  // namespace
