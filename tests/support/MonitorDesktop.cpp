#include "support/MonitorDesktop.h"

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace testing_support {

namespace {

constexpr const char* kConfig = R"(Section "ServerFlags"
    Option "AutoAddDevices" "false"
    Option "AutoAddGPU" "false"
EndSection
Section "Device"
    Identifier "dummy"
    Driver "dummy"
    VideoRam 512000
EndSection
Section "Monitor"
    Identifier "monitor"
    HorizSync 5-1000
    VertRefresh 5-200
EndSection
Section "Screen"
    Identifier "screen"
    Device "dummy"
    Monitor "monitor"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Virtual 5120 2160
    EndSubSection
EndSection
)";

bool display_taken(int n) {
    const std::string number = std::to_string(n);
    return access(("/tmp/.X11-unix/X" + number).c_str(), F_OK) == 0 ||
           access(("/tmp/.X" + number + "-lock").c_str(), F_OK) == 0;
}

bool display_answers(const std::string& name) {
    Display* display = XOpenDisplay(name.c_str());
    if (!display) return false;
    XCloseDisplay(display);
    return true;
}

}  // namespace

MonitorDesktop::MonitorDesktop(bool window_manager) {
    if (!start_server() || !lay_out()) return;
    old_display_ = getenv("DISPLAY") ? getenv("DISPLAY") : "";
    had_display_ = getenv("DISPLAY") != nullptr;
    setenv("DISPLAY", display_.c_str(), 1);
    if (window_manager) {
        window_manager_ =
            std::make_unique<Subprocess>(std::vector<std::string>{"/usr/bin/openbox"});
        // openbox owns the screen's window manager selection once it manages windows.
        const bool managing = window_manager_->wait_while_running(
            [&] {
                return !run("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && "
                            "echo y")
                            .empty();
            },
            std::chrono::seconds(10));
        if (!managing)
            error_ = "openbox did not start on " + display_ + ": " + window_manager_->stderr_text();
    }
}

MonitorDesktop::~MonitorDesktop() {
    stop();
}

std::string MonitorDesktop::run(const std::string& command) const {
    return shell("DISPLAY=" + display_ + " " + command);
}

bool MonitorDesktop::start_server() {
    const std::string config = dir_.path() + "/xorg.conf";
    std::ofstream(config) << kConfig;
    // An empty folder of its own in place of the system's xorg.conf.d, so that nothing installed
    // on the machine adds devices or options.
    const std::string config_dir = dir_.path() + "/xorg.conf.d";
    mkdir(config_dir.c_str(), 0700);
    // Other test runs on the machine take display numbers too: a server that loses the race
    // for a number ends at once, and the next free one is tried.
    for (int n = 150, tries = 0; n < 400 && tries < 5; ++n) {
        if (display_taken(n)) continue;
        ++tries;
        const std::string name = ":" + std::to_string(n);
        server_ = std::make_unique<Subprocess>(std::vector<std::string>{
            "/usr/bin/Xorg", name, "-noreset", "-nolisten", "tcp", "-config", config, "-configdir",
            config_dir, "-logfile", dir_.path() + "/xorg.log", "-novtswitch", "-sharevts"});
        if (server_->wait_while_running([&] { return display_answers(name); },
                                        std::chrono::seconds(15))) {
            display_ = name;
            number_ = n;
            return true;
        }
        const bool ended = !server_->running();
        server_.reset();
        if (!ended) break;  // started but never answered: a second try would do the same
    }
    std::ifstream log(dir_.path() + "/xorg.log");
    error_ = "Xorg with the dummy driver did not start; its log:\n" +
             std::string(std::istreambuf_iterator<char>(log), {});
    return false;
}

bool MonitorDesktop::lay_out() {
    std::string command = "xrandr";
    for (const auto& m : kMonitors) {
        const std::string mode = std::to_string(m.width) + "x" + std::to_string(m.height);
        // DUMMY0 starts with every mode; the others have none until given one.
        if (std::string(m.output) != "DUMMY0")
            run(std::string("xrandr --addmode ") + m.output + " " + mode + " 2>&1");
        command += std::string(" --output ") + m.output + " --mode " + mode + " --pos " +
                   std::to_string(m.x) + "x" + std::to_string(m.y) +
                   (m.primary ? " --primary" : "");
    }
    const std::string said = run(command + " 2>&1");
    // The driver's cached output state (what GTK reads without a poll) says disconnected for
    // the outputs laid out above until the next poll: a plain xrandr is one.
    run("xrandr >/dev/null 2>&1");
    const std::string current = run("xrandr --current 2>&1");
    for (const auto& m : kMonitors) {
        const std::string line = std::string(m.output) + " connected " +
                                 (m.primary ? "primary " : "") + std::to_string(m.width) + "x" +
                                 std::to_string(m.height) + "+" + std::to_string(m.x) + "+" +
                                 std::to_string(m.y);
        if (current.find(line) == std::string::npos) {
            error_ = "the monitors were not laid out on " + display_ + " (no \"" + line +
                     "\"): " + said + "\n" + current;
            return false;
        }
    }
    return true;
}

void MonitorDesktop::stop() {
    if (window_manager_) window_manager_->kill_now();
    window_manager_.reset();
    if (server_) {
        // Ended politely, Xorg removes its socket and lock file; killed, it leaves them behind.
        server_->send_signal(SIGTERM);
        if (!server_->wait_for_exit(std::chrono::seconds(10))) server_->kill_now();
        server_.reset();
        if (number_ >= 0 && !display_answers(display_)) {
            const std::string n = std::to_string(number_);
            unlink(("/tmp/.X11-unix/X" + n).c_str());
            unlink(("/tmp/.X" + n + "-lock").c_str());
        }
    }
    if (!display_.empty() && getenv("DISPLAY") && display_ == getenv("DISPLAY")) {
        if (had_display_)
            setenv("DISPLAY", old_display_.c_str(), 1);
        else
            unsetenv("DISPLAY");
    }
}

}  // namespace testing_support
