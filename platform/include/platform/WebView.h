// Top-level windows that each hold one web view, the custom URL scheme that serves them, and
// the page link: calls from a page's main frame and messages to it. Every method of WebWindow
// and WebViewHost runs on the main-loop thread only; PageConnection and PageCall::reply are
// usable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Result.h"

namespace platform {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0xFF;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

enum class Theme { Light, Dark };

// What a window is created with. Sizes and positions are logical pixels.
struct WindowOptions {
    std::string label;
    std::string url;  // absolute URL of the first page
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width, min_height, max_width, max_height;
    std::optional<double> x, y;
    bool center = false;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool focus = true, focusable = true, visible = true, decorations = true, shadow = true;
    bool fullscreen = false, maximized = false, transparent = false;
    bool always_on_top = false, always_on_bottom = false, skip_taskbar = false;
    bool content_protected = false;  // left out of the client's own screen captures
    bool drag_drop_enabled = true;
    bool zoom_hotkeys_enabled = false;
    std::optional<Theme> theme;
    std::optional<Rgba> background_color;
    std::optional<bool> devtools;
    bool incognito = false, javascript_disabled = false;
    std::optional<std::string> user_agent;
    // Scripts placed into every document of the main frame at its creation, in this order.
    std::vector<std::string> init_scripts;
};

struct Point {
    double x = 0, y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};
struct Size {
    double width = 0, height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    Point position;
    Size size;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// A display monitor, in logical pixels of the desktop.
struct MonitorInfo {
    std::string name;
    Point position;
    Size size;
    Point work_position;  // the part not taken by panels and docks
    Size work_size;
    double scale_factor = 1;
    bool primary = false;
};

// What a window reports of its state.
struct WindowState {
    bool visible = false, focused = false;
    bool maximized = false, minimized = false, fullscreen = false;
    bool decorated = true, resizable = true, maximizable = true, minimizable = true,
         closable = true;
    bool enabled = true;  // takes input
    bool always_on_top = false;
};

// A key combination that activates a menu item: modifiers and one key, named as printed on it
// ("S", "5", "F5", "Delete", "Enter", "Plus", ...).
struct Accelerator {
    bool control = false, shift = false, alt = false, super = false;
    std::string key;
    friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// A menu as the platform shows it: a snapshot of the framework's menu model.
struct MenuNode {
    enum class Kind { Item, Check, Submenu, Separator };
    Kind kind = Kind::Item;
    std::string id;  // reported on activation
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::optional<Accelerator> accelerator;
    std::vector<MenuNode> children;  // Submenu
};
// Called on the main-loop thread with the id of the activated item.
using MenuActivation = std::function<void(const std::string& id)>;

// DocumentGone: the document of the window's main frame went away while the window stays (a
// reload or a navigation replaced it, or its web process ended); Destroyed tells of the window;
// MonitorsChanged: the desktop's monitors changed (one added, removed, moved or given another
// mode), told to every window.
enum class WindowEventKind {
    CloseRequested,
    Destroyed,
    Focused,
    Unfocused,
    Moved,
    Resized,
    DocumentGone,
    MonitorsChanged
};

struct WindowEvent {
    WindowEventKind kind;
    // CloseRequested only: set to true by a handler to keep the window open.
    bool close_prevented = false;
};

// What a file chooser offers: its title, the folder or file it starts at, the filters (a name
// and the file name extensions it shows, without dots), and whether it picks several items or
// folders instead of files.
struct FileChooserOptions {
    struct Filter {
        std::string name;
        std::vector<std::string> extensions;
    };
    std::string title;
    std::optional<std::string> default_path;
    std::vector<Filter> filters;
    bool multiple = false;
    bool directory = false;
};
// The chosen absolute paths; empty when the user cancelled. Main-loop thread.
using FileChooserAnswer = std::function<void(std::vector<std::string> paths)>;

// One document of a web view's main frame, as the framework's page script sees it. Messages
// reach the page in the order they are sent; a slow page makes them wait, none is dropped.
// Any thread.
class PageConnection {
  public:
    virtual ~PageConnection() = default;

    // The document's random token, which its page script also knows.
    [[nodiscard]] virtual const std::string& document() const = 0;
    // The document's URL as its frame reported it when the document started.
    [[nodiscard]] virtual const std::string& url() const = 0;
    // False once the document is gone (navigated away, window closed, web process ended).
    [[nodiscard]] virtual bool is_open() const = 0;
    // Hands `data` to the page's handler of channel `channel`. Does not wait for the page;
    // fails once the document is gone.
    [[nodiscard]] virtual Result<void> send_binary(std::uint32_t channel,
                                                   std::span<const std::uint8_t> data) = 0;
    // Hands a text (JSON) to the framework's page script. Fails once the document is gone.
    [[nodiscard]] virtual Result<void> send_text(std::string_view text) = 0;
};

// A call's body left where it arrived (memory that the back end mapped) until it is read, so
// that the thread that takes the call never copies it: JSON text when `text`, raw bytes
// otherwise. `hold` keeps `data` readable, from any thread, until its last copy goes.
struct PageCallBlock {
    std::shared_ptr<const void> hold;
    std::string_view data;
    bool text = true;
};

// A call that a page made: a command with a JSON or raw-bytes body.
struct PageCall {
    std::shared_ptr<PageConnection> page;  // the calling document
    // The URL of the web view's main frame as it stood when its last load committed; no call
    // arrives while a load of the main frame is still provisional.
    std::string view_url;
    std::string command;
    // JSON text, raw bytes, or a large body of either kind not copied yet.
    std::variant<std::string, std::vector<std::uint8_t>, PageCallBlock> body;
    // Answers the call with a JSON text, success or failure; any thread, the first answer
    // counts. A call dropped without an answer fails with a text saying so.
    std::function<void(bool ok, std::string json)> reply;
};

class WebWindow {
  public:
    virtual ~WebWindow() = default;

    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void set_focus() = 0;
    // Closes as the user would: the event handler sees CloseRequested and may prevent it.
    virtual void request_close() = 0;
    // Destroys the window without asking.
    virtual void destroy() = 0;

    [[nodiscard]] virtual bool is_visible() const = 0;
    [[nodiscard]] virtual bool is_focused() const = 0;
    [[nodiscard]] virtual std::string title() const = 0;
    virtual void set_title(const std::string& title) = 0;
    [[nodiscard]] virtual Point outer_position() const = 0;
    [[nodiscard]] virtual Point inner_position() const = 0;
    [[nodiscard]] virtual Size inner_size() const = 0;
    [[nodiscard]] virtual Size outer_size() const = 0;
    [[nodiscard]] virtual WindowState state() const = 0;
    // Where the web view lies in the window's content area (below a menu bar, if any).
    [[nodiscard]] virtual Rect webview_bounds() const = 0;
    [[nodiscard]] virtual Theme theme() const = 0;
    // Physical pixels per logical pixel of the monitor the window is on.
    [[nodiscard]] virtual double scale_factor() const = 0;
    virtual void set_position(Point p) = 0;
    virtual void set_size(Size s) = 0;
    // Keeps the window above ordinary windows (the window manager's keep-above), or not.
    virtual void set_always_on_top(bool on) = 0;
    // Puts the window on top of the windows of its stacking layer, without focusing it.
    virtual void raise() = 0;
    // Lets pointer input pass through the window to what lies beneath, or takes it again. On
    // X11 an empty input shape, kept on the frame a reparenting window manager puts around the
    // window too, each time it is shown.
    virtual void set_ignore_cursor_events(bool ignore) = 0;
    // Leaves the window out of the taskbar and the pager as a helper window of the client (on
    // X11 also the utility window type), or puts it back.
    virtual void set_skip_taskbar(bool skip) = 0;
    // Whether the window takes the keyboard focus, when clicked or when shown.
    virtual void set_accept_focus(bool accept) = 0;
    // Keeps this window above `owner` whatever raises the owner (a click on it among others),
    // as an owned window is kept above its owner; null: no owner. On X11 the window is
    // transient for its owner, and told so again each time the owner is shown, since a window
    // manager lets go of the tie while the owner is hidden.
    virtual void set_owner(WebWindow* owner) = 0;
    // Leaves the window out of the client's own screen captures, or puts it back in.
    virtual void set_content_protected(bool on) = 0;
    // Maximizes the window, or restores it when it is maximized.
    virtual void toggle_maximize() = 0;
    // Lets the user move the window with the pointer, as from its title bar. Fails when the
    // window is not shown.
    [[nodiscard]] virtual Result<void> start_dragging() = 0;
    // Opens or closes the web view's developer tools. Fails when they are disabled.
    [[nodiscard]] virtual Result<void> toggle_devtools() = 0;
    // Shows `items` as a context menu at `at` (window coordinates) or at the pointer.
    virtual void popup_menu(const std::vector<MenuNode>& items, std::optional<Point> at,
                            MenuActivation on_activate) = 0;
    // Shows `items` as the window's menu bar, replacing any; an empty list removes the bar.
    virtual void set_menu_bar(const std::vector<MenuNode>& items, MenuActivation on_activate) = 0;
    // Runs an editing command of the web view: "Copy", "Cut", "Paste", "SelectAll", "Undo",
    // "Redo".
    virtual void execute_editing_command(const std::string& command) = 0;
    virtual void minimize() = 0;
    virtual void set_fullscreen(bool on) = 0;
    // The system's handle of the window (an X11 window id on Linux), 0 before it is realised.
    [[nodiscard]] virtual std::uint64_t native_handle() const = 0;

    virtual void load_url(const std::string& url) = 0;
    [[nodiscard]] virtual std::string url() const = 0;
    virtual void evaluate_script(const std::string& script) = 0;

    // Called on the main-loop thread for each window event.
    virtual void set_event_handler(std::function<void(WindowEvent&)> handler) = 0;
    // Called on the main-loop thread for each call made by a document of the main frame.
    virtual void set_call_handler(std::function<void(PageCall)> handler) = 0;

    // Shows a file chooser modal to this window and answers once, on the main-loop thread,
    // when the user is done; the loop keeps running meanwhile. A back end without one
    // answers an empty list at once.
    virtual void choose_files(const FileChooserOptions& options, FileChooserAnswer answer) {
        (void)options;
        answer({});
    }
};

struct HttpHeader {
    std::string name, value;
};

// A request of a page for a URL of the registered scheme. The scheme serves what its URLs name:
// a request's body is never read, so a page cannot make the client hold one.
struct SchemeRequest {
    std::string uri;
    std::string method;
    std::vector<HttpHeader> headers;
    std::string window_label;  // the window whose web view asked
};

struct SchemeResponse {
    int status = 200;
    std::vector<HttpHeader> headers;
    std::string body;
};

// What an application window may show. Its main frame shows only documents of `app_origins`;
// only those documents get the page scripts and the page link. A navigation of the main frame
// that would leave them, whichever frame starts it, is refused before any load begins, and the
// document stays with its running requests; every request for a new window is refused and
// handed to `on_foreign_navigation`; downloads that the client did not start are cancelled.
struct ContentBoundary {
    std::vector<std::string> app_origins;  // "scheme://host[:port]", as Url::origin() spells them
    // Main-loop thread; the URL the page asked for, and whether it may be opened elsewhere: one
    // request a gesture of the user in the window may be (the first after the gesture), the
    // others may not. Must not block.
    std::function<void(const std::string& url, bool may_open)> on_foreign_navigation;
};

// Answers a scheme request exactly once; callable from any thread.
using SchemeResponder = std::function<void(SchemeResponse)>;
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

class WebViewHost {
  public:
    virtual ~WebViewHost() = default;

    // Serves every URL of `scheme` through handler (called on the main-loop thread).
    // Register before the first window is created.
    [[nodiscard]] virtual Result<void> register_scheme(const std::string& scheme,
                                                       SchemeHandler handler) = 0;
    [[nodiscard]] virtual Result<std::unique_ptr<WebWindow>> create_window(
        const WindowOptions& options) = 0;
    // Sets what the windows may show (see ContentBoundary). Set it before the first window is
    // created; until then no document is the application's.
    virtual void set_content_boundary(ContentBoundary boundary) = 0;

    // The monitors in the system's order.
    [[nodiscard]] virtual std::vector<MonitorInfo> monitors() const = 0;
    // The pointer's position on the desktop.
    [[nodiscard]] virtual Point cursor_position() const = 0;
};

// The back end's web-view host. Main-loop thread, after make_main_loop().
[[nodiscard]] Result<std::unique_ptr<WebViewHost>> make_webview_host();

}  // namespace platform
