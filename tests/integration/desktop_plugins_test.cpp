// The framework's desktop plugins from a page in the real web view: global shortcuts pressed
// through XTest, addresses and links handed to a recorder that stands in for the desktop's
// browser, and the GTK file chooser answered by typing a path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include "atrium/App.h"
#include "atrium/Assets.h"
#include "atrium/Plugins.h"
#include "atrium/Scripts.h"
#include "support/PageApp.h"
#include "support/Subprocess.h"

// Last: Xlib defines names (None, Bool) that the headers above use.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

using atrium::Json;
using testing_support::shell;
using testing_support::wait_until;
using namespace std::chrono_literals;

// Prelude for every page. `A` is the framework's global API, and settle turns each promise into
// {ok: value} or {error: reason}. A refused call is then recorded instead of stopping the script,
// and the tests compare these objects.
constexpr const char* kSettle = R"js(
const A = window.__ATRIUM__;
async function settle(promise) {
  try { return { ok: await promise }; } catch (e) { return { error: e }; }
}
)js";

std::string page(const std::string& body, const std::string& script) {
    // margin:0 puts the page content at the web view's top-left corner. The link test relies on
    // this when it works out where to click.
    return "<!doctype html><html><body style=\"margin:0\">" + body + "<script>" + kSettle + script +
           "</script></body></html>";
}

// Runs the pages with the given plugins; the page's calls of the names in `commands` reach
// `on_call` on the main thread (answered null). Answers the exit code.
using CallFn = std::function<void(atrium::AppHandle&, const std::string&, const Json&)>;
int run_pages(testing_support::PageMap pages, std::vector<std::unique_ptr<atrium::Plugin>> plugins,
              CallFn on_call) {
    // On a setup failure the function answers -1, so the caller's exit-code check fails as well.
    auto context = testing_support::page_app_context("test.desktop-plugins", std::move(pages));
    EXPECT_TRUE(context) << context.error().text;
    if (!context) return -1;
    // These scripts add the globalShortcut, shell, opener and dialog objects to `A`.
    for (const char* script : {atrium::scripts::kApiGlobalShortcutJs, atrium::scripts::kApiShellJs,
                               atrium::scripts::kApiOpenerJs, atrium::scripts::kApiDialogJs})
        context->global_api_scripts.push_back(script);
    atrium::Builder builder;
    for (auto& plugin : plugins) builder.plugin(std::move(plugin));
    // Only commands starting with `test_` are taken here. Anything else is declined with false.
    builder.invoke_handler([&](atrium::AppHandle& app, atrium::Invoke& call) {
        if (!call.command.starts_with("test_")) return false;
        // The page's promise is resolved before on_call runs, so an exit from on_call still leaves
        // the page's await answered.
        call.responder.resolve(nullptr);
        on_call(app, call.command, std::get<Json>(call.body));
        return true;
    });
    auto app = builder.build(std::move(*context));
    EXPECT_TRUE(app) << app.error().text;
    if (!app) return -1;
    // Runs the app's loop and answers its exit code, or an error.
    auto code = testing_support::run_with_limit(*app);
    EXPECT_TRUE(code) << code.error().text;
    return code ? *code : -1;
}

// An X connection of the test's own: another program on the desktop.
class OtherXClient {
  public:
    // XOpenDisplay(nullptr) uses the DISPLAY environment variable and answers null when it cannot
    // connect. connected() reports that case.
    OtherXClient() : display_(XOpenDisplay(nullptr)) {}
    ~OtherXClient() {
        if (display_) XCloseDisplay(display_);
    }
    // Grabs keysym + modifiers on the root window; false when someone else holds it.
    bool grab(KeySym sym, unsigned modifiers) {
        error_ = false;
        // The lambda captures nothing, so unary + turns it into the plain function pointer Xlib
        // needs. That is why the flag it sets is a static member.
        auto previous = XSetErrorHandler(+[](Display*, XErrorEvent*) -> int {
            error_ = true;
            return 0;
        });
        XGrabKey(display_, XKeysymToKeycode(display_, sym), modifiers, DefaultRootWindow(display_),
                 False, GrabModeAsync, GrabModeAsync);
        // XGrabKey is only queued. XSync sends it and waits for the reply, so a refusal reaches
        // the handler while it is installed; the previous handler is then put back.
        XSync(display_, False);
        XSetErrorHandler(previous);
        return !error_;
    }
    void ungrab(KeySym sym, unsigned modifiers) {
        XUngrabKey(display_, XKeysymToKeycode(display_, sym), modifiers,
                   DefaultRootWindow(display_));
        XSync(display_, False);
    }
    [[nodiscard]] bool connected() const { return display_ != nullptr; }

  private:
    static inline bool error_ = false;
    Display* display_;
};

TEST(DesktopPlugins, GlobalShortcutPressedThroughXTestReachesThePageWhateverNumLock) {
    OtherXClient other;
    ASSERT_TRUE(other.connected());
    // This client takes Super+Space first, so the page's attempt to register it below must fail.
    ASSERT_TRUE(other.grab(XK_space, Mod4Mask)) << "Super+Space is taken on the test display";

    const std::string script = R"js(
(async () => {
  const r = {};
  const events = [];
  r.register = await settle(A.globalShortcut.register(["CommandOrControl+Shift+U", "Alt+F1"], (e) => {
    events.push(e);
    if (events.length === 2) A.invoke("test_events", { events });
  }));
  r.isRegistered = await settle(A.globalShortcut.isRegistered("Ctrl+Shift+U"));
  r.held = await settle(A.globalShortcut.register("Super+Space", () => {}));
  r.heldIsRegistered = await settle(A.globalShortcut.isRegistered("Super+Space"));
  r.partly = await settle(A.globalShortcut.register(["Ctrl+Shift+K", "Super+Space"], () => {}));
  r.partlyIsRegistered = await settle(A.globalShortcut.isRegistered("Ctrl+Shift+K"));
  r.bad = await settle(A.globalShortcut.register("Ctrl+Nokey", () => {}));
  await A.invoke("test_ready", r);
})();
)js";
    Json ready, events;
    std::thread presser;
    std::vector<std::unique_ptr<atrium::Plugin>> plugins;
    plugins.push_back(atrium::plugins::global_shortcut());
    int code = run_pages({{"/index.html", page("", script)}}, std::move(plugins),
                         [&](atrium::AppHandle& app, const std::string& command, const Json& body) {
                             if (command == "test_ready") {
                                 ready = body;
                                 // Num Lock on while the shortcut is pressed, off again after.
                                 presser = std::thread([] {
                                     shell("xdotool key Num_Lock key ctrl+shift+u key Num_Lock");
                                 });
                             } else if (command == "test_events") {
                                 events = body["events"];
                                 app.exit(0);
                             }
                         });
    if (presser.joinable()) presser.join();
    EXPECT_EQ(code, 0) << "no shortcut events arrived; ready: " << ready.dump();
    EXPECT_EQ(ready["register"], Json({{"ok", nullptr}}));
    // The shortcut was registered as CommandOrControl+Shift+U, yet asking with Ctrl+Shift+U
    // answers true.
    EXPECT_EQ(ready["isRegistered"], Json({{"ok", true}}));
    EXPECT_EQ(
        ready["held"]["error"],
        "failed to register the shortcut Super+Space: another program holds this key combination");
    EXPECT_EQ(ready["heldIsRegistered"], Json({{"ok", false}}));
    // The combined call fails because Super+Space is held elsewhere. The check below shows
    // Ctrl+Shift+K was not kept either.
    EXPECT_TRUE(ready["partly"].contains("error")) << ready["partly"];
    EXPECT_EQ(ready["partlyIsRegistered"], Json({{"ok", false}}))
        << "a failed call keeps none of its shortcuts";
    EXPECT_EQ(ready["bad"]["error"], "invalid accelerator `Ctrl+Nokey`");
    ASSERT_EQ(events.size(), 2u) << events.dump();
    EXPECT_EQ(events[0]["shortcut"], "CommandOrControl+Shift+U");
    EXPECT_EQ(events[0]["state"], "Pressed");
    EXPECT_EQ(events[1]["state"], "Released");
    // The client let go of its grabs when it ended.
    other.ungrab(XK_space, Mod4Mask);
    EXPECT_TRUE(other.grab(XK_u, ControlMask | ShiftMask));
    EXPECT_TRUE(other.grab(XK_F1, Mod1Mask));
    EXPECT_TRUE(other.grab(XK_k, ControlMask | ShiftMask));
}

// A page may not take bare keys from other programs, nor many; what its document holds is let
// go once a reload replaces it, while the client runs on.
TEST(DesktopPlugins, GlobalShortcutsNeedAModifierAreBoundedAndGoWithTheirDocument) {
    OtherXClient other;
    ASSERT_TRUE(other.connected());
    // sessionStorage survives location.reload(), so the flag tells the first load apart from the
    // reloaded document.
    const std::string script = R"js(
(async () => {
  if (sessionStorage.getItem("registered")) {
    await A.invoke("test_reloaded", {});
    return;
  }
  const r = {};
  r.bare = await settle(A.globalShortcut.register("J", () => {}));
  r.shifted = await settle(A.globalShortcut.register("Shift+Enter", () => {}));
  const distinct = [];
  for (let i = 1; i <= 24; ++i) distinct.push("Ctrl+Alt+F" + i);
  for (let i = 1; i <= 9; ++i) distinct.push("Ctrl+Alt+Shift+F" + i);
  r.tooMany = await settle(A.globalShortcut.register(distinct, () => {}));
  r.kept = await settle(A.globalShortcut.register(["Ctrl+Alt+J", "F7"], () => {}));
  sessionStorage.setItem("registered", "1");
  await A.invoke("test_registered", r);
  location.reload();
})();
)js";
    Json registered;
    bool held_while_registered = false, free_after_reload = false;
    std::vector<std::unique_ptr<atrium::Plugin>> plugins;
    plugins.push_back(atrium::plugins::global_shortcut());
    int code = run_pages({{"/index.html", page("", script)}}, std::move(plugins),
                         [&](atrium::AppHandle& app, const std::string& command, const Json& body) {
                             if (command == "test_registered") {
                                 registered = body;
                                 // The client fails to grab Ctrl+Alt+J while the page holds it, so
                                 // the flag records the failure.
                                 held_while_registered = !other.grab(XK_j, ControlMask | Mod1Mask);
                             } else if (command == "test_reloaded") {
                                 // After the reload, both of the old document's shortcuts must be
                                 // free. Because of &&, F7 is tried only if Ctrl+Alt+J was
                                 // grabbed.
                                 free_after_reload = other.grab(XK_j, ControlMask | Mod1Mask) &&
                                                     other.grab(XK_F7, 0);
                                 app.exit(0);
                             }
                         });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(registered["bare"]["error"],
              "the shortcut J needs Ctrl, Alt or Super: only F1 to F24 may go without them");
    EXPECT_EQ(registered["shifted"]["error"],
              "the shortcut Shift+Enter needs Ctrl, Alt or Super: only F1 to F24 may go without "
              "them");
    EXPECT_EQ(registered["tooMany"]["error"], "a page may hold at most 32 global shortcuts");
    EXPECT_EQ(registered["kept"], Json({{"ok", nullptr}}));
    EXPECT_TRUE(held_while_registered) << "the client held Ctrl+Alt+J";
    EXPECT_TRUE(free_after_reload) << "the old document's grabs outlived it";
    // Nothing of the refused calls was grabbed.
    EXPECT_TRUE(other.grab(XK_F1, ControlMask | Mod1Mask));
    EXPECT_TRUE(other.grab(XK_Return, ShiftMask));
}

// A private XDG home whose default handler of web, mail and phone addresses is a script that
// writes each address it is given on a line of its log.
class RecordingBrowser {
  public:
    // Builds the config and data directories inside a temporary home. It writes a recorder script
    // and a desktop entry whose %u passes the address as $1, then names that entry as the default
    // for http, https, mailto and tel. setenv with overwrite 1 changes this process's environment,
    // so programs started afterwards see the private home.
    RecordingBrowser() {
        const std::string config = home_.path() + "/config", data = home_.path() + "/data";
        ::mkdir(config.c_str(), 0700);
        ::mkdir(data.c_str(), 0700);
        ::mkdir((data + "/applications").c_str(), 0700);
        log_ = home_.path() + "/opened.log";
        const std::string recorder = home_.path() + "/recorder.sh";
        // printf '%s\n' writes the address exactly as given, one address per line.
        std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log_ << "'\n";
        ::chmod(recorder.c_str(), 0700);
        std::ofstream(data + "/applications/test-recorder.desktop")
            << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
               "x-scheme-handler/tel;\n";
        std::ofstream(config + "/mimeapps.list")
            << "[Default Applications]\n"
            << "x-scheme-handler/http=test-recorder.desktop\nx-scheme-handler/"
               "https=test-recorder.desktop\n"
            << "x-scheme-handler/mailto=test-recorder.desktop\nx-scheme-handler/"
               "tel=test-recorder.desktop\n";
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    }
    // Reads the log again on every call. A missing log gives an empty list.
    [[nodiscard]] std::vector<std::string> opened() const {
        std::ifstream in(log_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

  private:
    testing_support::TempDir home_;
    std::string log_;
};

TEST(DesktopPlugins, ShellOpenHandsOnlyWebMailAndPhoneAddressesToTheDesktop) {
    RecordingBrowser browser;
    const std::string script = R"js(
(async () => {
  const r = {};
  r.https = await settle(A.shell.open("https://example.test/shell?q=1"));
  r.mailto = await settle(A.shell.open("mailto:someone@example.test"));
  r.file = await settle(A.shell.open("file:///etc/passwd"));
  r.program = await settle(A.shell.open("/bin/sh"));
  r.spaced = await settle(A.shell.open("https://example.test/a b"));
  r.with = await settle(A.shell.open("https://example.test/", "sh"));
  r.opener = await settle(A.opener.openUrl("https://example.test/opener"));
  await A.invoke("test_done", r);
})();
)js";
    Json r;
    std::vector<std::unique_ptr<atrium::Plugin>> plugins;
    plugins.push_back(atrium::plugins::shell());
    plugins.push_back(atrium::plugins::opener());
    EXPECT_EQ(run_pages({{"/index.html", page("", script)}}, std::move(plugins),
                        [&](atrium::AppHandle& app, const std::string&, const Json& body) {
                            r = body;
                            app.exit(0);
                        }),
              0);
    EXPECT_EQ(r["https"], Json({{"ok", nullptr}}));
    EXPECT_EQ(r["mailto"], Json({{"ok", nullptr}}));
    // A file address, a bare program path and an address containing a space are all refused with
    // the same message.
    const std::string refused =
        "shell open: only http, https, mailto and tel addresses can be opened";
    EXPECT_EQ(r["file"]["error"], refused);
    EXPECT_EQ(r["program"]["error"], refused);
    EXPECT_EQ(r["spaced"]["error"], refused);
    EXPECT_EQ(r["with"]["error"], "shell open: opening with a named program is not allowed");
    // The opener's open_url command is refused by the app's access rules, even though the opener
    // plugin is loaded.
    EXPECT_EQ(r["opener"]["error"], "Command plugin:opener|open_url not allowed by ACL");
    std::vector<std::string> expected{"https://example.test/shell?q=1",
                                      "mailto:someone@example.test"};
    // Each address reaches the log through a separately started recorder, so the test waits for
    // it. The lines are sorted because the two recorders may append in either order.
    EXPECT_TRUE(wait_until([&] { return browser.opened().size() >= 2; }, 10s));
    std::vector<std::string> opened = browser.opened();
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, expected);
}

// A link with the target "_blank" (the shell's script), a Ctrl-click on a plain link (the
// opener's script) and window.open (the framework's boundary) all reach the desktop's browser.
TEST(DesktopPlugins, LinksAndWindowOpenGoToTheDesktopsBrowserNeverToAClientWindow) {
    RecordingBrowser browser;
    // Three bands of 100 pixels, clicked by the test through XTest.
    const std::string body = R"html(
<style>a, button { display: block; height: 100px; width: 100%; margin: 0; border: 0; }</style>
<a id="blank" target="_blank" href="https://example.test/blank">blank</a>
<a id="ctrl" href="https://example.test/ctrl">ctrl</a>
<button id="popup" onclick="window.open('https://example.test/popup')">popup</button>)html";
    const std::string script = R"js(A.invoke("test_ready", {});)js";
    std::thread clicker;
    std::vector<std::string> opened;
    std::string main_url;
    std::size_t windows = 0;
    std::vector<std::unique_ptr<atrium::Plugin>> plugins;
    plugins.push_back(atrium::plugins::shell());
    plugins.push_back(atrium::plugins::opener());
    int code = run_pages(
        {{"/index.html", page(body, script)}}, std::move(plugins),
        [&](atrium::AppHandle& app, const std::string&, const Json&) {
            // Because the page has no margin, the bands start at the window's inner position. For
            // example, an inner position of (200, 150) gives clicks at (250, 200), (250, 300) and
            // (250, 400).
            auto at = app.get_webview_window("main")->inner_position();
            ASSERT_TRUE(at);
            const int x = static_cast<int>(at->x) + 50, y = static_cast<int>(at->y) + 50;
            // The clicks run on their own thread because xdotool and the waits would block the
            // main loop, which must keep running to handle them. `app` is captured by copy for
            // later use on that thread.
            clicker = std::thread([&, app, x, y] {
                for (int band = 0; band < 3; ++band) {
                    const std::string click =
                        band == 1 ? " keydown ctrl click 1 keyup ctrl" : " click 1";
                    shell("xdotool mousemove " + std::to_string(x) + " " +
                          std::to_string(y + 100 * band) + click);
                    // Each address is waited for before the next click, so the log keeps band
                    // order and the test compares it without sorting.
                    wait_until([&] { return browser.opened().size() > std::size_t(band); }, 10s);
                }
                std::this_thread::sleep_for(500ms);  // room for a window that should not come
                // The window list and the page address are read on the main thread, since
                // native_for_main_thread is called there.
                app.run_on_main_thread([&, app] {
                    opened = browser.opened();
                    main_url = app.get_webview_window("main")->native_for_main_thread()->url();
                    windows = app.webview_windows().size();
                    app.exit(0);
                });
            });
        });
    if (clicker.joinable()) clicker.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(opened,
              (std::vector<std::string>{"https://example.test/blank", "https://example.test/ctrl",
                                        "https://example.test/popup"}));
    // The main page stayed on its own address, and no second window was made.
    EXPECT_EQ(main_url, std::string(atrium::kAppOrigin) + "/index.html");
    EXPECT_EQ(windows, 1u);
}

TEST(DesktopPlugins, FileChooserAnsweredByTypingAPathWhileTheLoopRuns) {
    testing_support::TempDir folder;
    const std::string chosen = folder.path() + "/chosen.txt";
    std::ofstream(chosen) << "x";
    const std::string script = R"js(
(async () => {
  let ticks = 0;
  const timer = setInterval(() => A.invoke("test_tick", {}).then(() => ticks++), 50);
  const r = {};
  r.bad = await settle(A.dialog.open({ filters: "txt" }));
  r.chosen = await settle(A.dialog.open({ title: "Pick a test file", defaultPath: )js" +
                               Json(folder.path()).dump() + R"js(,
                                          filters: [{ name: "Text", extensions: ["txt"] }] }));
  clearInterval(timer);
  r.ticks = ticks;
  await A.invoke("test_done", r);
})();
)js";
    Json r;
    std::thread typist;
    std::vector<std::unique_ptr<atrium::Plugin>> plugins;
    plugins.push_back(atrium::plugins::dialog());
    bool typing = false;
    int code = run_pages(
        {{"/index.html", page("", script)}}, std::move(plugins),
        [&](atrium::AppHandle& app, const std::string& command, const Json& body) {
            // Only the first tick starts the typist. The flag keeps a later tick from assigning a
            // new thread to one that is still joinable.
            if (command == "test_tick" && !typing) {
                typing = true;
                typist = std::thread([chosen] {
                    // Waits for a window titled exactly like the dialog and activates it. It then
                    // types the full path into the GTK chooser and presses Return to accept it.
                    shell(
                        "xdotool search --sync --name '^Pick a test file$' windowactivate --sync "
                        "&& sleep 0.5 && xdotool type --delay 30 '" +
                        chosen + "' && sleep 0.5 && xdotool key Return");
                });
            } else if (command == "test_done") {
                r = body;
                app.exit(0);
            }
        });
    if (typist.joinable()) typist.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(r["chosen"], Json({{"ok", chosen}}));
    // More than 5 answered ticks means more than 250 ms of calls were answered while the chooser
    // was open. The one second of sleeps alone exceeds that.
    EXPECT_GT(r["ticks"].get<int>(), 5) << "the page's calls stopped while the chooser was open";
    // A filters value given as a string instead of a list is refused before any chooser opens.
    EXPECT_EQ(
        r["bad"]["error"],
        "invalid args `options.filters` for command `open`: expected a list of {name, extensions}");
}

}  // namespace
