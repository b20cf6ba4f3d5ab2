// "plugin:webview|<command>": the web-view commands the client's pages may call. Each window
// holds one web view under the window's label, filling its content area below any menu bar.
#include "atrium/CoreGroups.h"
#include "core/CommandGroup.h"
#include "core/Json.h"

namespace atrium::core {
namespace {

// The target is the window named by "label", or by default the caller's web view label. The web
// view is reached through its Window.
Result<std::shared_ptr<Window>> target_webview(AppHandle& app, const Invoke& call,
                                               const Args& args) {
    return window_arg(app, args, "label", call.webview_label, "webview not found");
}

class WebviewGroup final : public CommandGroup {
  public:
    WebviewGroup() : CommandGroup("webview") {
        add("get_all_webviews", [](AppHandle& app, Invoke&, const Args&) -> Result<Json> {
            Json list = Json::array();
            for (const auto& w : app.webview_windows())
                list.push_back(Json{{"label", w->label()}, {"windowLabel", w->label()}});
            return list;
        });
        // Relative to the window's content area.
        add("webview_position", [](AppHandle& app, Invoke& call, const Args& args) -> Result<Json> {
            // A failure to read the bounds is passed on through map, and only a success is turned
            // into JSON.
            TRY(webview, target_webview(app, call, args));
            return webview->webview_bounds().map(
                [](platform::Rect r) { return point_json(r.position); });
        });
        add("webview_size", [](AppHandle& app, Invoke& call, const Args& args) -> Result<Json> {
            TRY(webview, target_webview(app, call, args));
            return webview->webview_bounds().map(
                [](platform::Rect r) { return size_json(r.size); });
        });
        add("internal_toggle_devtools",
            [](AppHandle& app, Invoke& call, const Args& args) -> Result<Json> {
                TRY(webview, target_webview(app, call, args));
                // Returns null on success and passes the platform's error on otherwise.
                if (auto r = webview->toggle_devtools(); !r) return tl::unexpected(r.error());
                return Json();
            });
    }
};

}  // namespace

std::unique_ptr<Plugin> webview_group() {
    return std::make_unique<WebviewGroup>();
}

}  // namespace atrium::core
