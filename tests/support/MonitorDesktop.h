// A desktop of three monitors of different sizes on a real X server (Xorg with its dummy video
// driver: each output is a RandR output with a CRTC of its own, as on a user's desktop), the
// primary one not at the origin:
//
//   DUMMY1 1280x1024 at (0,0)   DUMMY0 1920x1080 at (1280,0), primary   DUMMY2 1024x768 at
//   (3200,200)
//
// While the object lives, DISPLAY names this server, so that the programs a test starts and the
// X connections it opens with XOpenDisplay(nullptr) land on it; the old value comes back at the
// end. GTK inside the test process keeps the display it opened first. Everything started here
// is ended by its process id when the object goes, whatever failed. Test thread only.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "support/Subprocess.h"

namespace testing_support {

struct DesktopMonitor {
    const char* output;
    int x, y, width, height;
    bool primary;
};

class MonitorDesktop {
  public:
    // The layout, in the order of the outputs left to right.
    static constexpr std::array<DesktopMonitor, 3> kMonitors{{
        {"DUMMY1", 0, 0, 1280, 1024, false},
        {"DUMMY0", 1280, 0, 1920, 1080, true},
        {"DUMMY2", 3200, 200, 1024, 768, false},
    }};

    // Starts the server, lays the monitors out and, when asked, a window manager (openbox).
    // Returns once GTK would list every monitor, or with ready() false and error() saying why.
    explicit MonitorDesktop(bool window_manager = true);
    ~MonitorDesktop();
    MonitorDesktop(const MonitorDesktop&) = delete;
    MonitorDesktop& operator=(const MonitorDesktop&) = delete;

    [[nodiscard]] bool ready() const { return error_.empty(); }
    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] const std::string& display() const { return display_; }  // ":N"

    // Runs `command` through the shell on this display; answers its standard output.
    std::string run(const std::string& command) const;

  private:
    bool start_server();
    bool lay_out();
    void stop();

    TempDir dir_;
    std::string display_;
    int number_ = -1;
    std::string old_display_;
    bool had_display_ = false;
    std::unique_ptr<Subprocess> server_;
    std::unique_ptr<Subprocess> window_manager_;
    std::string error_;
};

}  // namespace testing_support
