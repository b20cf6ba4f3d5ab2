// The X11 capture back end's queries: windows from the window manager's client list (or the
// root's children), titles and owners from EWMH properties (owners also from the X-Resource
// extension), monitors from RandR 1.5.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "platform/ScreenCapture.h"
#include "platform/linux/X11Capture.h"

namespace platform::linux_x11 {
namespace {

// Protocol errors of our own connections are recorded per connection; errors of other
// connections (GTK's) go to the handler that was there before.
struct ErrorRegistry {
    // The code and request serial of the latest protocol error on one display; sync_error_since
    // compares the serial with a mark to tell whether the error came after it.
    struct Last {
        int code = 0;
        unsigned long serial = 0;
    };
    std::mutex mutex;  // guards last
    // A display has an entry from track_errors until forget_errors, and that entry alone makes
    // both handlers treat the display as ours.
    std::map<Display*, Last> last;
    // The handler that XSetErrorHandler displaced on the first open; errors of displays without an
    // entry are passed to it.
    XErrorHandler previous = nullptr;
    // Only written when the displaced handler is not on_x_io_error, so reinstalling never makes
    // on_x_io_error forward to itself.
    XIOErrorHandler previous_io = nullptr;
};

// Never destroyed: connections may still close while the process exits.
ErrorRegistry& errors() {
    // A function-local static is initialized once, even when several threads make the first call
    // at the same time.
    static auto* registry = new ErrorRegistry;
    return *registry;
}

// Each error replaces the one recorded before it for that display, so only the latest code and
// serial remain.
int on_x_error(Display* display, XErrorEvent* event) {
    XErrorHandler previous;
    {
        std::lock_guard guard(errors().mutex);
        auto it = errors().last.find(display);
        if (it != errors().last.end()) {
            it->second = {event->error_code, event->serial};
            // Returning 0 marks the error as handled, so no other handler sees errors of tracked
            // displays.
            return 0;
        }
        // The previous handler is copied out and called after the lock is released, because
        // std::mutex is not recursive and that handler could reach this registry again.
        previous = errors().previous;
    }
    return previous ? previous(display, event) : 0;
}

// A lost connection of ours goes on to its own exit handler (XConnection::on_lost), which
// returns; any other (GDK's own) goes to the handler that was there before. The handler is
// process-wide, and GDK puts its own in place (one that ends the process whichever connection
// was lost) when it opens its display: ours goes back in front each time a connection opens.
// Before the process ends that way, remote input gives back the keys it took.
int on_x_io_error(Display* display) {
    XIOErrorHandler previous;
    {
        std::lock_guard guard(errors().mutex);
        // The check holds the same lock that forget_errors takes, so a display being closed on
        // another thread is either still ours or already forgotten.
        if (errors().last.contains(display)) return 0;
        previous = errors().previous_io;
    }
    // This runs before the previous handler, which may end the process without returning.
    finish_input_before_exit();
    return previous ? previous(display) : 0;
}

void handle_io_errors() {
    std::lock_guard guard(errors().mutex);
    const XIOErrorHandler before = XSetIOErrorHandler(on_x_io_error);
    // Example: GDK installs its own handler after our first open; the next open stores GDK's
    // handler as previous_io and puts on_x_io_error back in front.
    if (before != on_x_io_error) errors().previous_io = before;
}

// The display name used in failure messages: the name Xlib resolves from DISPLAY, or a note when
// it is unset or empty.
std::string display_name() {
    const char* name = XDisplayName(nullptr);
    return name && *name ? name : "(DISPLAY is not set)";
}

// Lead bytes C0, C1 and F5 to FF are refused, and every other lead byte must be followed by its
// count of 10xxxxxx bytes. For example "é" as C3 A9 gives extra 1, A9 & C0 is 80, and i moves on
// by 2.
bool valid_utf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int extra = lead < 0x80                   ? 0
                          : lead >= 0xC2 && lead < 0xE0 ? 1
                          : (lead >> 4) == 0xE          ? 2
                          : lead >= 0xF0 && lead < 0xF5 ? 3
                                                        : -1;
        if (extra < 0) return false;
        // A sequence cut short by the end of the text fails the i + k bound.
        for (int k = 1; k <= extra; ++k)
            if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += extra + 1;
    }
    return true;
}

// Each Latin-1 byte is its own code point, so bytes from 0x80 up take two UTF-8 bytes: 0xE9
// becomes 0xC3 (0xC0 | 3) followed by 0xA9 (0x80 | 0x29).
std::string latin1_to_utf8(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += char(c);
        } else {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The client window inside a root child: the child itself when it has WM_STATE, else the first
// descendant that has it, else the child.
Window client_of(XConnection& x, Window frame, Atom wm_state) {
    // Any property type is accepted here, since only the presence of WM_STATE matters.
    if (read_bytes(x, frame, wm_state, AnyPropertyType)) return frame;
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    // When the query fails, for instance because the window is already gone, the child is its own
    // answer.
    if (!XQueryTree(x.display(), frame, &root_return, &parent, &children, &count)) return frame;
    Window found = frame;
    // The search is depth first and stops at the first child whose subtree gives another window,
    // or which carries WM_STATE itself.
    for (unsigned i = 0; i < count && found == frame; ++i) {
        Window inner = client_of(x, children[i], wm_state);
        if (inner != children[i] || read_bytes(x, inner, wm_state, AnyPropertyType)) found = inner;
    }
    if (children) XFree(children);
    return found;
}

// The display's own name from an EDID block: the monitor-name descriptor (tag 0xFC).
std::optional<std::string> edid_name(const std::string& edid) {
    // An EDID base block is 128 bytes, and its four 18-byte descriptors start at offsets 54, 72,
    // 90 and 108.
    if (edid.size() < 128) return std::nullopt;
    for (std::size_t at = 54; at + 18 <= 126; at += 18) {
        const auto* d = reinterpret_cast<const unsigned char*>(edid.data() + at);
        // A display descriptor starts with two zero bytes, and byte 3 holds its tag.
        if (d[0] != 0 || d[1] != 0 || d[3] != 0xFC) continue;
        // The name is the 13 bytes from offset 5; it is cut at the first newline, then trailing
        // spaces are dropped.
        std::string name(reinterpret_cast<const char*>(d + 5), 13);
        if (auto end = name.find('\n'); end != std::string::npos) name.resize(end);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        return latin1_to_utf8(name);
    }
    return std::nullopt;
}

}  // namespace

#if TAVRIX_TEST_HOOKS
namespace {
std::mutex after_close_mutex;                    // guards after_close_hook
std::function<void(Display*)> after_close_hook;  // tests only
std::mutex open_mutex;                           // guards open_connections
std::set<XConnection*> open_connections;         // tests only
}  // namespace
#endif

Result<std::unique_ptr<XConnection>> XConnection::open(const char* purpose) {
    // XSetErrorHandler returns the handler that was in place before; it is saved once for displays
    // that are not ours.
    static std::once_flag installed;
    std::call_once(installed, [] {
        std::lock_guard guard(errors().mutex);
        errors().previous = XSetErrorHandler(on_x_error);
    });
    // Unlike the error handler, the I/O handler is set again on every open.
    handle_io_errors();
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return fail("XOpenDisplay(" + display_name() + ") failed: cannot reach the X server");
    // The display is tracked before this code makes any request on it.
    track_errors(display);
    std::unique_ptr<XConnection> connection(new XConnection(display, purpose));
    // The exit handler receives the XConnection's address; the destructor closes the display, so
    // that pointer stays valid for the whole life of the Display.
    XSetIOErrorExitHandler(display, &XConnection::on_lost, connection.get());
#if TAVRIX_TEST_HOOKS
    std::lock_guard guard(open_mutex);
    open_connections.insert(connection.get());
#endif
    return connection;
}

// Runs on the thread whose request met the loss, inside that request; returning leaves the
// connection marked dead, so that Xlib's later calls on it return at once.
void XConnection::on_lost(Display*, void* self) {
    auto* connection = static_cast<XConnection*>(self);
    // Only the call that turns lost_ true writes the log line, so the loss is logged once however
    // many requests meet it.
    if (connection->lost_.exchange(true)) return;
    g_log("atrium-x11", G_LOG_LEVEL_MESSAGE, "%s (%s)", connection->lost_text().c_str(),
          g_strerror(errno));
}

std::string XConnection::lost_text() const {
    return std::string("the X connection for ") + purpose_ + " is lost";
}

#if TAVRIX_TEST_HOOKS
void set_after_close_hook_for_testing(std::function<void(Display*)> hook) {
    std::lock_guard guard(after_close_mutex);
    after_close_hook = std::move(hook);
}

// shutdown cuts both directions without closing the descriptor, so Xlib's next read or write on it
// fails and reports a loss.
void cut_connections_for_testing(std::string_view purpose) {
    std::lock_guard guard(open_mutex);
    for (auto* connection : open_connections)
        if (connection->purpose() == purpose)
            ::shutdown(ConnectionNumber(connection->display()), SHUT_RDWR);
}
#endif

XConnection::~XConnection() {
#if TAVRIX_TEST_HOOKS
    {
        std::lock_guard guard(open_mutex);
        open_connections.erase(this);
    }
#endif
    // Errors still in flight reach the record while it is there; then it goes before the
    // close, since once closed the address may belong to another thread's new connection.
    XSync(display_, False);
    forget_errors(display_);
    XCloseDisplay(display_);
#if TAVRIX_TEST_HOOKS
    std::function<void(Display*)> hook;
    {
        std::lock_guard guard(after_close_mutex);
        hook = after_close_hook;
    }
    // The hook is copied under the lock and run outside it, so a hook may itself call
    // set_after_close_hook_for_testing.
    if (hook) hook(display_);
#endif
}

void track_errors(Display* display) {
    std::lock_guard guard(errors().mutex);
    // Any earlier record for a reused Display address is reset here to code 0 and serial 0.
    errors().last[display] = {};
}

void forget_errors(Display* display) {
    std::lock_guard guard(errors().mutex);
    errors().last.erase(display);
}

bool tracks_errors(Display* display) {
    std::lock_guard guard(errors().mutex);
    return errors().last.contains(display);
}

// XSync makes the server answer every request so far, so each error they caused has reached
// on_x_error before the record is read. Example: with mark 120, an error on request 121 returns
// its code, while one on request 119 gives 0.
int XConnection::sync_error_since(unsigned long mark) {
    XSync(display_, False);
    std::lock_guard guard(errors().mutex);
    const auto& last = errors().last[display_];
    return last.serial >= mark ? last.code : 0;
}

std::string XConnection::error_text(int code) const {
    char text[256] = {};
    XGetErrorText(display_, code, text, sizeof text);
    return text;
}

Result<void> with_query_connection(const std::function<Result<void>(XConnection&)>& fn) {
    static std::mutex mutex;                   // guards connection and one caller's use of it
    static XConnection* connection = nullptr;  // lives as long as the process
    std::lock_guard guard(mutex);
    if (connection && connection->lost()) {  // a new one serves the next callers
        delete connection;
        connection = nullptr;
    }
    if (!connection) {
        auto opened = XConnection::open("window queries");
        if (!opened) return tl::unexpected(opened.error());
        // release() hands ownership to the static pointer, which is deleted only once the
        // connection is lost.
        connection = opened->release();
    }
    // fn runs while the mutex is held, so a callback must not call with_query_connection again; it
    // would deadlock on the non-recursive mutex.
    return fn(*connection);
}

namespace {

// A whole property as the server keeps it; its data is freed with it.
struct RawProperty {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    // With XFree as the deleter, the data is freed on every return path, including a type
    // mismatch.
    std::unique_ptr<unsigned char, int (*)(void*)> data{nullptr, XFree};
};

std::optional<RawProperty> read_property(XConnection& x, Window window, Atom property, Atom type) {
    RawProperty raw;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // The length is counted in 32-bit units, so up to 1 << 20 units (4 MiB) are read in one
    // request.
    const int status = XGetWindowProperty(x.display(), window, property, 0, 1 << 20, False, type,
                                          &raw.type, &raw.format, &raw.count, &after, &data);
    // The data is stored before any check, so it is freed whichever way the function returns.
    raw.data.reset(data);
    // A missing property reports type None; a property of another type reports its real type with
    // no data, and is refused here.
    if (status != Success || raw.type == None || (type != AnyPropertyType && raw.type != type))
        return std::nullopt;
    return raw;
}

}  // namespace

std::optional<std::vector<unsigned long>> read_cardinals(XConnection& x, Window window,
                                                         Atom property, Atom type) {
    auto raw = read_property(x, window, property, type);
    // Format 32 is required, so a property holding 8- or 16-bit items counts as none even when its
    // type matches.
    if (!raw || raw->format != 32) return std::nullopt;
    // Format-32 data comes as an array of long, whatever the size of long.
    const auto* values = reinterpret_cast<const unsigned long*>(raw->data.get());
    return std::vector<unsigned long>(values, values + raw->count);
}

std::optional<std::string> read_bytes(XConnection& x, Window window, Atom property, Atom type) {
    auto raw = read_property(x, window, property, type);
    // For format 8, count is the byte count; building the string from that length keeps any zero
    // bytes inside it.
    if (!raw || raw->format != 8) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(raw->data.get()), raw->count);
}

namespace {

// The process of the client connection that created `window`, as the server knows it (X-Resource
// 1.2); 0 when it knows none (a client from another machine, a server without the extension).
std::uint32_t creator_pid(XConnection& x, Window window) {
    int event_base = 0, error_base = 0;
    // A server without the extension gives 0 here rather than a failure.
    if (!XResQueryExtension(x.display(), &event_base, &error_base)) return 0;
    // Asks for the PID of the client that owns the window's resource ID.
    XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    if (XResQueryClientIds(x.display(), 1, &spec, &count, &ids) != Success) return 0;
    std::uint32_t pid = 0;
    // Takes the first positive PID among the answers; entries without a positive PID are skipped.
    for (long i = 0; i < count && pid == 0; ++i)
        if (const pid_t found = XResGetClientPid(&ids[i]); found > 0) pid = std::uint32_t(found);
    XResClientIdsDestroy(count, ids);
    return pid;
}

}  // namespace

std::uint32_t window_pid(XConnection& x, Window window) {
    auto pid = read_cardinals(x, window, x.atom("_NET_WM_PID"), XA_CARDINAL);
    // A _NET_WM_PID of 0 counts as none, so the server is asked instead.
    if (pid && !pid->empty() && pid->front() != 0) return std::uint32_t(pid->front());
    return creator_pid(x, window);  // many plain X programs set no _NET_WM_PID
}

bool is_capture_window(XConnection& x, Window window) {
    XWindowAttributes attributes;
    // A window that no longer exists fails this call and is left out.
    if (!XGetWindowAttributes(x.display(), window, &attributes)) return false;
    if (attributes.map_state != IsViewable || attributes.override_redirect) return false;
    if (window_pid(x, window) == std::uint32_t(getpid())) return false;
    // Any CARDINAL value of the property excludes the window, 0 included;
    // set_excluded_from_capture deletes the property to include it again.
    if (read_cardinals(x, window, x.atom(kExcludedProperty), XA_CARDINAL)) return false;
    if (auto types = read_cardinals(x, window, x.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM);
        types && !types->empty()) {
        const Atom normal = x.atom("_NET_WM_WINDOW_TYPE_NORMAL"),
                   dialog = x.atom("_NET_WM_WINDOW_TYPE_DIALOG");
        // Only the first type counts: a window typed [UTILITY, NORMAL] is left out. A window with
        // no type property passes this test.
        if (types->front() != normal && types->front() != dialog) return false;
    }
    // A window without _NET_WM_STATE passes this test.
    if (auto states = read_cardinals(x, window, x.atom("_NET_WM_STATE"), XA_ATOM)) {
        const Atom skip = x.atom("_NET_WM_STATE_SKIP_TASKBAR");
        if (std::find(states->begin(), states->end(), skip) != states->end()) return false;
    }
    return true;
}

Result<std::vector<Window>> client_windows(XConnection& x) {
    // The stacking list runs bottom to top, so it is reversed to put the topmost window first; the
    // plain client list is reversed in the same way.
    if (auto stacking = read_cardinals(x, x.root(), x.atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW))
        return std::vector<Window>(stacking->rbegin(), stacking->rend());
    if (auto clients = read_cardinals(x, x.root(), x.atom("_NET_CLIENT_LIST"), XA_WINDOW))
        return std::vector<Window>(clients->rbegin(), clients->rend());
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x.display(), x.root(), &root_return, &parent, &children, &count))
        return fail("XQueryTree of the root window failed");
    std::vector<Window> windows;
    const Atom wm_state = x.atom("WM_STATE");
    // XQueryTree lists children bottom to top. Counting down gives topmost first, and i-- > 0
    // stops after index 0 without the unsigned counter wrapping.
    for (unsigned i = count; i-- > 0;) windows.push_back(client_of(x, children[i], wm_state));
    if (children) XFree(children);
    return windows;
}

Result<std::vector<MonitorGeometry>> monitors(XConnection& x) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    // XRRGetMonitors is first offered in RandR 1.5, so a server reporting 1.4 fails here.
    if (!XRRQueryExtension(x.display(), &event_base, &error_base) ||
        !XRRQueryVersion(x.display(), &major, &minor) || major < 1 || (major == 1 && minor < 5))
        return fail("RandR 1.5 is not available on display " + display_name());
    int count = 0;
    XRRMonitorInfo* info = XRRGetMonitors(x.display(), x.root(), True, &count);
    if (!info) return fail("XRRGetMonitors failed on display " + display_name());
    std::vector<MonitorGeometry> found;
    for (int i = 0; i < count; ++i) {
        // Each entry is copied out of Xlib memory before XRRFreeMonitors releases it; outputs
        // holds noutput items.
        found.push_back({info[i].name, info[i].x, info[i].y, info[i].width, info[i].height,
                         std::vector<RROutput>(info[i].outputs, info[i].outputs + info[i].noutput),
                         info[i].primary != 0});
    }
    XRRFreeMonitors(info);
    return found;
}

Result<std::vector<MonitorGeometry>> monitors() {
    // The callback reports only a failure to get the connection. A RandR failure travels in found
    // instead: with RandR missing, listed succeeds and found holds the failure.
    Result<std::vector<MonitorGeometry>> found;
    auto listed = with_query_connection([&](XConnection& x) -> Result<void> {
        found = monitors(x);
        return {};
    });
    if (!listed) return tl::unexpected(listed.error());
    return found;
}

const MonitorGeometry* primary_of(const std::vector<MonitorGeometry>& all) {
    // Example: monitors at (1920, 0) and (0, 0) with neither primary; the second loop picks the
    // one covering the point (0, 0).
    for (const auto& m : all)
        if (m.primary) return &m;
    for (const auto& m : all)
        if (m.x <= 0 && 0 < m.x + m.width && m.y <= 0 && 0 < m.y + m.height) return &m;
    return all.empty() ? nullptr : &all.front();
}

}  // namespace platform::linux_x11

namespace platform {

using linux_x11::with_query_connection;
using linux_x11::XConnection;

Result<std::vector<WindowHandle>> list_capture_windows() {
    std::vector<WindowHandle> found;
    auto listed = with_query_connection([&](XConnection& x) -> Result<void> {
        auto windows = linux_x11::client_windows(x);
        if (!windows) return tl::unexpected(windows.error());
        for (Window w : *windows)
            if (linux_x11::is_capture_window(x, w)) found.push_back(WindowHandle{w});
        return {};
    });
    if (!listed) return tl::unexpected(listed.error());
    return found;
}

// A connection that cannot be opened gives false, the same answer as a window that fails the
// tests.
bool is_capture_window(WindowHandle window) {
    bool capturable = false;
    (void)with_query_connection([&](XConnection& x) -> Result<void> {
        capturable = linux_x11::is_capture_window(x, Window(window.value));
        return {};
    });
    return capturable;
}

Result<std::string> window_title(WindowHandle window) {
    std::string title;
    auto read = with_query_connection([&](XConnection& x) -> Result<void> {
        const Window w = Window(window.value);
        if (auto name =
                linux_x11::read_bytes(x, w, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"))) {
            if (!linux_x11::valid_utf8(*name))
                return fail("the title of window " + std::to_string(w) + " is not valid UTF-8");
            title = std::move(*name);
            return {};
        }
        XTextProperty text{};
        // A window with no WM_NAME gets an empty title, not a failure.
        if (!XGetWMName(x.display(), w, &text) || !text.value) return {};  // no title
        // A STRING-encoded WM_NAME is Latin-1 text under ICCCM.
        if (text.encoding == XA_STRING) {
            title = linux_x11::latin1_to_utf8(
                std::string(reinterpret_cast<char*>(text.value), text.nitems));
        } else {
            char** list = nullptr;
            int count = 0;
            // Return values from Success up (0, or the count of characters that could not be
            // converted) mean a list was made; only its first item is used.
            if (Xutf8TextPropertyToTextList(x.display(), &text, &list, &count) >= Success &&
                count > 0)
                title = list[0];
            if (list) XFreeStringList(list);
        }
        XFree(text.value);
        return {};
    });
    if (!read) return tl::unexpected(read.error());
    return title;
}

// The result is 0 when the window is unknown or the connection cannot be opened.
std::uint32_t window_process_id(WindowHandle window) {
    std::uint32_t pid = 0;
    (void)with_query_connection([&](XConnection& x) -> Result<void> {
        pid = linux_x11::window_pid(x, Window(window.value));
        return {};
    });
    return pid;
}

std::uint32_t current_process_id() {
    return std::uint32_t(getpid());
}

Result<std::vector<MonitorHandle>> list_monitors() {
    std::vector<MonitorHandle> found;
    auto listed = with_query_connection([&](XConnection& x) -> Result<void> {
        auto all = linux_x11::monitors(x);
        if (!all) return tl::unexpected(all.error());
        // A monitor's handle is the atom of its RandR name.
        for (const auto& m : *all) found.push_back(MonitorHandle{m.name});
        return {};
    });
    if (!listed) return tl::unexpected(listed.error());
    return found;
}

Result<MonitorHandle> primary_monitor() {
    // This goes through the shared connection on its own, outside any with_query_connection
    // callback, so the mutex is not taken twice.
    auto all = linux_x11::monitors();
    const linux_x11::MonitorGeometry* primary = all ? linux_x11::primary_of(*all) : nullptr;
    // A failure to list monitors and an empty list both end here with the same text.
    if (!primary) return fail(kMonitorNotFoundText);
    return MonitorHandle{primary->name};
}

namespace {

// The monitor and its position in the list (from 1), or a failure naming what is missing.
Result<std::pair<linux_x11::MonitorGeometry, std::uint64_t>> find_monitor(XConnection& x,
                                                                          MonitorHandle monitor) {
    auto all = linux_x11::monitors(x);
    if (!all) return tl::unexpected(all.error());
    for (std::size_t i = 0; i < all->size(); ++i)
        if ((*all)[i].name == monitor.value) return std::pair{(*all)[i], std::uint64_t(i + 1)};
    return fail("RandR monitor " + std::to_string(monitor.value) + " is not connected");
}

}  // namespace

Result<std::string> monitor_device_name(MonitorHandle monitor) {
    std::string name;
    auto read = with_query_connection([&](XConnection& x) -> Result<void> {
        auto found = find_monitor(x, monitor);
        // The handle is first checked against the current list, so a monitor that has left fails
        // with "not connected".
        if (!found) return tl::unexpected(found.error());
        // The handle value is an atom, and its name is the monitor's RandR name.
        char* text = XGetAtomName(x.display(), Atom(monitor.value));
        if (!text)
            return fail("the name of RandR monitor " + std::to_string(monitor.value) +
                        " cannot be read");
        name = text;
        XFree(text);
        return {};
    });
    if (!read) return tl::unexpected(read.error());
    return name;
}

Result<std::uint64_t> monitor_device_number(MonitorHandle monitor) {
    std::uint64_t number = 0;
    auto read = with_query_connection([&](XConnection& x) -> Result<void> {
        auto found = find_monitor(x, monitor);
        if (!found) return tl::unexpected(found.error());
        number = found->second;
        return {};
    });
    if (!read) return tl::unexpected(read.error());
    return number;
}

Result<std::string> monitor_friendly_name(MonitorHandle monitor) {
    std::string name;
    auto read = with_query_connection([&](XConnection& x) -> Result<void> {
        auto found = find_monitor(x, monitor);
        if (!found) return tl::unexpected(found.error());
        const Atom edid = x.atom(RR_PROPERTY_RANDR_EDID);
        // Outputs are tried in the monitor's order, and the first with a named EDID wins.
        for (RROutput output : found->first.outputs) {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            // The length is in 32-bit units, so up to 1024 bytes are read; edid_name looks only at
            // the first 128.
            const int status =
                XRRGetOutputProperty(x.display(), output, edid, 0, 256, False, False,
                                     AnyPropertyType, &type, &format, &count, &after, &data);
            std::optional<std::string> text;
            if (status == Success && data && format == 8)
                text = linux_x11::edid_name(std::string(reinterpret_cast<char*>(data), count));
            // The data is freed on every path, even when its format is not 8.
            if (data) XFree(data);
            if (text) {
                name = std::move(*text);
                return {};
            }
        }
        return fail("RandR monitor " + std::to_string(monitor.value) +
                    " has no display name in its EDID");
    });
    if (!read) return tl::unexpected(read.error());
    return name;
}

void set_excluded_from_capture(std::uint64_t native_window, bool excluded) {
    (void)with_query_connection([&](XConnection& x) -> Result<void> {
        const Atom property = x.atom(linux_x11::kExcludedProperty);
        // The mark is taken before the change, so the sync below waits for the server and keeps
        // the error of a missing window in this connection's record.
        const unsigned long mark = x.mark();
        if (excluded) {
            // Format-32 data is passed as an array of long, so the value 1 is held in an unsigned
            // long.
            const unsigned long one = 1;
            XChangeProperty(x.display(), Window(native_window), property, XA_CARDINAL, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(&one), 1);
        } else {
            XDeleteProperty(x.display(), Window(native_window), property);
        }
        x.sync_error_since(mark);  // a window that is gone has nothing to mark
        return {};
    });
}

}  // namespace platform
