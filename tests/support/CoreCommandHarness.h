// Calls the framework's own command groups the way the page-to-native transport routes an
// admitted "plugin:<group>|<command>" call, against whichever back end the test links.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app_config/Context.h"
#include "atrium/App.h"
#include "atrium/AppCore.h"
#include "atrium/Authority.h"

namespace testing_support {

struct Answer {
    bool ok = false;
    atrium::Json value;
};

class CoreCommandHarness {
  public:
    // Builds the client's application object from its built-in configuration, without running
    // the event loop; the calling thread is its main thread.
    CoreCommandHarness() {
        auto context = app_config::generated_context({});
        if (!context) throw std::runtime_error(context.error().text);
        atrium::Builder builder;
        auto app = builder.build(std::move(*context));
        if (!app) throw std::runtime_error(app.error().text);
        app_ = std::make_unique<atrium::App>(std::move(*app));
    }

    atrium::AppHandle& app() { return app_->handle(); }
    atrium::AppCore& core() { return *app().core(); }

    std::shared_ptr<atrium::Window> open(atrium::WindowSettings settings) {
        auto window = core().create_window(settings);
        if (!window) throw std::runtime_error(window.error().text);
        return *window;
    }

    // Routes `key` to its group and answers what the group answered, or the framework's
    // "Command <command> not found" when the group has no such command.
    Answer call(std::string_view key, atrium::InvokeBody body = atrium::Json::object(),
                std::string window = "main") {
        auto split = atrium::split_plugin_command(key);
        if (!split) return {false, "not a plugin command"};
        std::optional<Answer> answer;
        atrium::Invoke invoke{std::string(key),
                              std::move(body),
                              window,
                              window,
                              "atrium://localhost/index.html",
                              atrium::Responder([&](bool ok, atrium::Json value) {
                                  answer = Answer{ok, value};
                              })};
        for (auto& group : core().core_groups) {
            if (group->name() != split->plugin) continue;
            if (!group->handle_command(app(), split->command, invoke))
                return {false, "Command " + std::string(split->command) + " not found"};
            break;
        }
        if (!answer) return {false, "no group answered"};
        return *answer;
    }

  private:
    std::unique_ptr<atrium::App> app_;
};

}  // namespace testing_support
