// Internal to the X11 capture back end: display connections whose protocol errors are caught
// instead of ending the process, the atoms and properties the capture reads, and the window
// and monitor facts shared by the queries and the capture threads.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"

namespace platform::linux_x11 {

// A display connection of our own. Protocol errors on it are recorded, never fatal: a request
// that waits for its reply tells its own failure; for one that does not, mark() before it and
// ask sync_error_since(mark) after it. Losing the connection (the server closed it, as it does
// for a client that is killed) is not fatal either: the loss is logged with the connection's
// purpose, lost() turns true, requests do nothing and replies fail; its owner then ends what it
// was doing. Only a blocking wait for an event must be avoided once it is lost: wait with
// poll() on ConnectionNumber and read with XPending, which answers 0 then.
class XConnection {
  public:
    // `purpose` names the connection in the log ("capture", "input", ...).
    [[nodiscard]] static Result<std::unique_ptr<XConnection>> open(const char* purpose = "capture");
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    [[nodiscard]] Display* display() const { return display_; }
    [[nodiscard]] Window root() const { return DefaultRootWindow(display_); }
    [[nodiscard]] Atom atom(const char* name) const { return XInternAtom(display_, name, False); }
    // The serial of the next request.
    [[nodiscard]] unsigned long mark() const { return NextRequest(display_); }
    // Waits until the server has handled every request so far; answers the code of the last error
    // of a request made since `mark` (0 for none).
    int sync_error_since(unsigned long mark);
    // "BadWindow (invalid Window parameter)" for an error code.
    [[nodiscard]] std::string error_text(int code) const;
    // Whether the connection to the server is lost. Any thread.
    [[nodiscard]] bool lost() const { return lost_.load(); }
    // "the X connection for {purpose} is lost".
    [[nodiscard]] std::string lost_text() const;
    [[nodiscard]] const char* purpose() const { return purpose_; }

  private:
    XConnection(Display* display, const char* purpose) : display_(display), purpose_(purpose) {}
    static void on_lost(Display* display, void* self);
    Display* display_;
    const char* purpose_;
    std::atomic<bool> lost_{false};
};

// The record of which displays are ours: their protocol errors are kept for sync_error_since
// instead of going to the handler that was there before. XConnection::open tracks its display;
// its destructor forgets it before closing it, since another thread's open may get the same
// Display address at once. Any thread.
void track_errors(Display* display);
void forget_errors(Display* display);
[[nodiscard]] bool tracks_errors(Display* display);

#if TAVRIX_TEST_HOOKS
// Runs `hook` inside each later ~XConnection, right after its display is closed (empty: none).
void set_after_close_hook_for_testing(std::function<void(Display*)> hook);
// Cuts the socket of every open connection for `purpose`, as a server does when it closes a
// client's connection: their owners meet the loss on their next use.
void cut_connections_for_testing(std::string_view purpose);
#endif

// The process is about to end because the toolkit's display connection is lost: every input
// synthesizer lets go of what it holds and gives back the keyboard map now (through a new
// connection when its own is lost too), waiting only briefly for the readers of the characters
// typed last. Defined by the input back end.
void finish_input_before_exit();

// Runs fn with the process's shared query connection, one caller at a time. Any thread.
Result<void> with_query_connection(const std::function<Result<void>(XConnection&)>& fn);

// A whole property of `window`, or none when it is missing or of another type or format.
std::optional<std::vector<unsigned long>> read_cardinals(XConnection& x, Window window,
                                                         Atom property, Atom type);
std::optional<std::string> read_bytes(XConnection& x, Window window, Atom property, Atom type);

// A coordinate held to the range X requests carry (16-bit signed), instead of wrapping round.
[[nodiscard]] inline int x_coordinate(std::int32_t v) {
    return v < -32768 ? -32768 : v > 32767 ? 32767 : v;
}

// The property that marks a window to be left out of this process's captures.
inline constexpr const char* kExcludedProperty = "_TAVRIX_CAPTURE_EXCLUDED";

// Whether `window` passes the list's tests: viewable, owned by another process, attributes
// readable, a normal or dialog window that is shown in the task bar.
bool is_capture_window(XConnection& x, Window window);
// The client windows, topmost first, unfiltered.
Result<std::vector<Window>> client_windows(XConnection& x);
// The process that owns the window: its _NET_WM_PID or, without one, the process of the client
// that created it as the X server knows it; 0 when neither names one.
std::uint32_t window_pid(XConnection& x, Window window);

struct MonitorGeometry {
    Atom name = None;
    int x = 0, y = 0;
    int width = 0, height = 0;
    std::vector<RROutput> outputs;
    bool primary = false;  // the monitor of the primary output
};
// The RandR monitors in the server's order, the monitors added with `xrandr --setmonitor`
// among them: the one list of monitors for captures and for placing windows.
Result<std::vector<MonitorGeometry>> monitors(XConnection& x);
// The same through the shared query connection. Any thread.
Result<std::vector<MonitorGeometry>> monitors();
// The primary monitor of `all`: the one RandR calls primary; with none, the one at (0, 0);
// else the first. None only when `all` is empty.
const MonitorGeometry* primary_of(const std::vector<MonitorGeometry>& all);

}  // namespace platform::linux_x11
