// "dialog": the page's file chooser. "open" shows the platform's chooser modal to the calling
// window and answers when the user is done, while the event loop goes on: a path, a list of
// paths (multiple), or null when cancelled. A chosen path gives the page no access to the
// file; it is only a text.
#include "atrium/Plugins.h"
#include "core/CommandGroup.h"

namespace atrium::plugins {
namespace {

Result<platform::FileChooserOptions> read_options(const Args& call_args) {
    Args args = call_args.object("options");
    platform::FileChooserOptions options;
    TRY(title, args.optional_text("title"));
    TRY(default_path, args.optional_text("defaultPath"));
    options.title = title.value_or("");
    options.default_path = std::move(default_path);
    for (const char* flag : {"multiple", "directory"}) {
        if (!args.find(flag)) continue;
        TRY(on, args.boolean(flag));
        (std::string_view(flag) == "multiple" ? options.multiple : options.directory) = on;
    }
    if (const Json* filters = args.find("filters")) {
        auto invalid = [&] {
            return tl::unexpected(args.error("filters", "expected a list of {name, extensions}"));
        };
        if (!filters->is_array()) return invalid();
        for (const auto& item : *filters) {
            if (!item.is_object() || !item.contains("name") || !item["name"].is_string() ||
                !item.contains("extensions") || !item["extensions"].is_array())
                return invalid();
            platform::FileChooserOptions::Filter filter{item["name"].get<std::string>(), {}};
            for (const auto& extension : item["extensions"]) {
                if (!extension.is_string()) return invalid();
                filter.extensions.push_back(extension.get<std::string>());
            }
            options.filters.push_back(std::move(filter));
        }
    }
    return options;
}

class DialogPlugin final : public Plugin {
  public:
    std::string name() const override { return "dialog"; }

    bool handle_command(AppHandle& app, std::string_view command, Invoke& call) override {
        if (command != "open") return false;
        Args args(app, call, command);
        auto options = read_options(args);
        if (!options) {
            call.responder.reject(options.error().text);
            return true;
        }
        auto window = app.get_webview_window(call.window_label);
        auto* native = window ? window->native_for_main_thread() : nullptr;
        if (!native) {
            call.responder.reject("window not found");
            return true;
        }
        const bool multiple = options->multiple;
        native->choose_files(
            *options, [responder = call.responder, multiple](std::vector<std::string> paths) {
                if (paths.empty()) return responder.resolve(Json());
                if (multiple) return responder.resolve(Json(paths));
                responder.resolve(Json(paths.front()));
            });
        return true;
    }
};

}  // namespace

std::unique_ptr<Plugin> dialog() {
    return std::make_unique<DialogPlugin>();
}

}  // namespace atrium::plugins
