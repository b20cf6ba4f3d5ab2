// "window-state": remembers the size, position, maximized, fullscreen, decorations and
// visibility of the windows that the configuration creates, in ".window-state.json" in the
// client's configuration folder ($XDG_CONFIG_HOME/<identifier>). The file is written when the
// client ends, however it ends, and read when the plugin starts; a window is created as it
// was left, its size within the present monitors' span. A position that lies off every
// present monitor is not restored; one that overlaps a monitor is fitted wholly onto the monitor it
// overlaps most; a damaged file is
// set aside (".damaged" appended) with a warning. A window left hidden still starts shown, so
// that starting the client always shows it. Main thread.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "atrium/Log.h"
#include "atrium/Plugins.h"
#include "platform/KnownFolders.h"
#include "plugins/WindowStateFile.h"

namespace atrium::plugins {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "atrium::plugins::window_state";
constexpr std::string_view kFileName = ".window-state.json";

class WindowStatePlugin final : public Plugin {
  public:
    std::string name() const override { return "window-state"; }

    Result<void> initialize(AppHandle& app, const Json&) override {
        for (const auto& settings : app.config().windows)
            if (settings.create) labels_.insert(settings.label);
        auto folder = platform::known_folder(platform::KnownFolder::Config);
        if (!folder) {
            log::warn(kLogTarget, "window states are not kept: " + folder.error().text);
            return {};
        }
        path_ = fs::path(*folder) / app.config().identifier / kFileName;
        load();
        return {};
    }

    void prepare_window(AppHandle& app, WindowSettings& settings) override {
        if (!labels_.contains(settings.label)) return;
        auto saved = saved_.find(settings.label);
        if (saved == saved_.end()) return;
        const SavedWindow w = fit_to_monitors(saved->second, app.monitors());
        settings.width = w.width;
        settings.height = w.height;
        if (w.x && w.y) {
            settings.x = w.x;
            settings.y = w.y;
            settings.center = false;
        } else if (saved->second.x && saved->second.y) {
            log::info(kLogTarget,
                      fmt::format("the saved position of {} is off every monitor", settings.label));
        }
        settings.maximized = w.maximized;
        settings.fullscreen = w.fullscreen;
        settings.decorations = w.decorated;
        if (w.visible) settings.visible = true;
    }

    void on_window_created(AppHandle&, Window& window) override {
        if (!labels_.contains(window.label())) return;
        // A window that closes before the client ends is remembered as it was then.
        window.on_window_event([this, &window](platform::WindowEvent& event) {
            if (event.kind == platform::WindowEventKind::CloseRequested) remember(window);
        });
    }

    void on_exit(AppHandle& app) override {
        for (const auto& label : labels_)
            if (auto window = app.get_webview_window(label)) remember(*window);
        save();
    }

  private:
    void load() {
        std::ifstream in(path_);
        if (!in) return;  // the first start
        std::stringstream text;
        text << in.rdbuf();
        if (auto saved = parse_window_states(text.str())) {
            saved_ = std::move(*saved);
            return;
        }
        const fs::path aside = path_.string() + ".damaged";
        std::error_code error;
        fs::rename(path_, aside, error);
        log::warn(kLogTarget,
                  error ? fmt::format(
                              "the window state file {} is damaged and could not be set aside: {}",
                              path_.string(), error.message())
                        : fmt::format("the window state file {} is damaged; it was set aside as {}",
                                      path_.string(), aside.string()));
    }

    // Keeps the window's state. The size and position are those of a shown window in its
    // normal state: a maximized, fullscreen, minimized or hidden one keeps the last known.
    void remember(Window& window) {
        auto state = window.state();
        auto size = window.inner_size();
        auto position = window.outer_position();
        if (!state || !size || !position) return;
        auto [it, fresh] = saved_.try_emplace(window.label());
        SavedWindow& w = it->second;
        const bool normal =
            state->visible && !state->maximized && !state->fullscreen && !state->minimized;
        if (normal || fresh || w.width <= 0) {
            w.width = size->width;
            w.height = size->height;
            w.x = position->x;
            w.y = position->y;
        }
        w.maximized = state->maximized;
        w.fullscreen = state->fullscreen;
        w.visible = state->visible;
        w.decorated = state->decorated;
    }

    void save() {
        if (path_.empty() || saved_.empty()) return;
        Json all = Json::object();
        for (const auto& [label, w] : saved_) all[label] = to_json(w);
        std::error_code error;
        fs::create_directories(path_.parent_path(), error);
        const fs::path temporary = path_.string() + ".new";
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << all.dump(2) << '\n';
            out.flush();
            if (!out) {
                log::warn(kLogTarget, "could not write " + temporary.string());
                return;
            }
        }
        fs::rename(temporary, path_, error);
        if (error)
            log::warn(kLogTarget,
                      fmt::format("could not write {}: {}", path_.string(), error.message()));
    }

    std::set<std::string> labels_;  // the configured windows
    fs::path path_;                 // empty when there is no configuration folder
    std::map<std::string, SavedWindow> saved_;
};

}  // namespace

std::unique_ptr<Plugin> window_state() {
    return std::make_unique<WindowStatePlugin>();
}

}  // namespace atrium::plugins
