// A window by label. Each request is carried out on the main thread (at once there, posted and
// waited for from elsewhere), and the window's events are passed on until it is destroyed.
#include "atrium/App.h"

#include "atrium/AppCore.h"

namespace atrium {

Window::Window(std::string label, std::weak_ptr<AppCore> core,
               std::unique_ptr<platform::WebWindow> native)
    : label_(std::move(label)), core_(std::move(core)), native_(std::move(native)) {}

Window::~Window() = default;

// Locking the weak core yields an empty pointer once the app has ended.
AppHandle Window::app_handle() const {
    return AppHandle(core_.lock());
}

// Runs fn on the main thread against the native window and returns its value wrapped in Result, or
// an empty success when fn returns nothing. It fails with "window not found" once the app has
// ended or, checked on the main thread, once the Destroyed event has cleared native_. self keeps
// the Window alive while the caller waits.
template <typename F>
auto Window::on_main(F fn) -> Result<std::invoke_result_t<F, platform::WebWindow&>> {
    using R = std::invoke_result_t<F, platform::WebWindow&>;
    auto core = core_.lock();
    if (!core) return platform::fail("window not found");
    auto self = shared_from_this();
    return AppHandle(core).run_on_main_and_wait([self, fn]() -> Result<R> {
        if (!self->native_) return platform::fail("window not found");
        // if constexpr lets one template serve both void and value-returning lambdas.
        if constexpr (std::is_void_v<R>) {
            fn(*self->native_);
            return {};
        } else {
            return fn(*self->native_);
        }
    });
}

Result<void> Window::show() {
    return on_main([](platform::WebWindow& w) { w.show(); });
}
Result<void> Window::hide() {
    return on_main([](platform::WebWindow& w) { w.hide(); });
}
Result<void> Window::set_focus() {
    return on_main([](platform::WebWindow& w) { w.set_focus(); });
}
Result<void> Window::close() {
    return on_main([](platform::WebWindow& w) { w.request_close(); });
}
Result<void> Window::destroy() {
    return on_main([](platform::WebWindow& w) { w.destroy(); });
}
// Queries take the same main-thread path as commands; the value is read there and carried back in
// the Result.
Result<bool> Window::is_visible() {
    return on_main([](platform::WebWindow& w) { return w.is_visible(); });
}
Result<bool> Window::is_focused() {
    return on_main([](platform::WebWindow& w) { return w.is_focused(); });
}
Result<std::string> Window::title() {
    return on_main([](platform::WebWindow& w) { return w.title(); });
}
Result<void> Window::set_title(std::string title) {
    return on_main([title](platform::WebWindow& w) { w.set_title(title); });
}
Result<platform::Point> Window::outer_position() {
    return on_main([](platform::WebWindow& w) { return w.outer_position(); });
}
Result<platform::Point> Window::inner_position() {
    return on_main([](platform::WebWindow& w) { return w.inner_position(); });
}
Result<platform::Size> Window::inner_size() {
    return on_main([](platform::WebWindow& w) { return w.inner_size(); });
}
Result<platform::Size> Window::outer_size() {
    return on_main([](platform::WebWindow& w) { return w.outer_size(); });
}
Result<platform::WindowState> Window::state() {
    return on_main([](platform::WebWindow& w) { return w.state(); });
}
Result<platform::Rect> Window::webview_bounds() {
    return on_main([](platform::WebWindow& w) { return w.webview_bounds(); });
}
Result<platform::Theme> Window::theme() {
    return on_main([](platform::WebWindow& w) { return w.theme(); });
}
Result<double> Window::scale_factor() {
    return on_main([](platform::WebWindow& w) { return w.scale_factor(); });
}
Result<void> Window::toggle_maximize() {
    return on_main([](platform::WebWindow& w) { w.toggle_maximize(); });
}
Result<void> Window::start_dragging() {
    // start_dragging returns its own Result, so on_main yields a nested Result. This unwraps it
    // and passes on either the outer not-found error or the inner one.
    auto r = on_main([](platform::WebWindow& w) { return w.start_dragging(); });
    return r ? *r : tl::unexpected(r.error());
}
Result<void> Window::toggle_devtools() {
    // Unwraps the nested Result in the same way as start_dragging.
    auto r = on_main([](platform::WebWindow& w) { return w.toggle_devtools(); });
    return r ? *r : tl::unexpected(r.error());
}
Result<void> Window::minimize() {
    return on_main([](platform::WebWindow& w) { w.minimize(); });
}
Result<void> Window::set_fullscreen(bool on) {
    return on_main([on](platform::WebWindow& w) { w.set_fullscreen(on); });
}
Result<void> Window::execute_editing_command(std::string command) {
    return on_main([command](platform::WebWindow& w) { w.execute_editing_command(command); });
}
Result<void> Window::set_position(platform::Point p) {
    return on_main([p](platform::WebWindow& w) { w.set_position(p); });
}
Result<void> Window::set_size(platform::Size s) {
    return on_main([s](platform::WebWindow& w) { w.set_size(s); });
}
Result<void> Window::set_always_on_top(bool on) {
    return on_main([on](platform::WebWindow& w) { w.set_always_on_top(on); });
}
Result<void> Window::set_ignore_cursor_events(bool ignore) {
    return on_main([ignore](platform::WebWindow& w) { w.set_ignore_cursor_events(ignore); });
}
Result<void> Window::raise() {
    return on_main([](platform::WebWindow& w) { w.raise(); });
}
Result<void> Window::set_skip_taskbar(bool skip) {
    return on_main([skip](platform::WebWindow& w) { w.set_skip_taskbar(skip); });
}
Result<void> Window::set_accept_focus(bool accept) {
    return on_main([accept](platform::WebWindow& w) { w.set_accept_focus(accept); });
}
Result<void> Window::set_owner(const std::shared_ptr<Window>& owner) {
    // The owner's native window is read inside the main-thread task through
    // native_for_main_thread, and a null owner passes nullptr.
    return on_main([owner](platform::WebWindow& w) {
        w.set_owner(owner ? owner->native_for_main_thread() : nullptr);
    });
}
Result<void> Window::set_content_protected(bool on) {
    return on_main([on](platform::WebWindow& w) { w.set_content_protected(on); });
}
Result<std::uint64_t> Window::native_handle() {
    return on_main([](platform::WebWindow& w) { return w.native_handle(); });
}
Result<void> Window::eval(std::string script) {
    return on_main([script](platform::WebWindow& w) { w.evaluate_script(script); });
}

// Handlers accumulate and receive each event in the order they were added; no code here removes
// one.
void Window::on_window_event(std::function<void(platform::WindowEvent&)> handler) {
    handlers_.push_back(std::move(handler));
}

// Calls each handler with the same event object, which they may modify, and then acts on
// Destroyed: native_ is cleared so later requests fail with "window not found", and the core
// forgets the label.
void Window::dispatch_event(platform::WindowEvent& event) {
    auto self = shared_from_this();  // a handler may drop the last other reference
    for (auto& h : handlers_) h(event);
    // The handlers have already run by this point, so native_ was still set while they handled
    // Destroyed.
    if (event.kind == platform::WindowEventKind::Destroyed) {
        native_.reset();
        if (auto core = core_.lock()) core->forget_window(label_);
    }
}

}  // namespace atrium
