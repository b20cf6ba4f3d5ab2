// Building the application: the plugins in order (replaced by name), the managed states,
// command handler and setup hook, the main loop and web-view host, the app scheme served from
// the embedded assets on the blocking pool to the application's own pages only, the content
// boundary and the page scripts.
#include "atrium/App.h"

#include <fmt/format.h>

#include <algorithm>

#include "Events.h"
#include "atrium/AppCore.h"
#include "atrium/Assets.h"
#include "atrium/ContentBoundary.h"
#include "atrium/CoreGroups.h"
#include "atrium/Scripts.h"
#include "platform/Process.h"

namespace atrium {

Result<void> Plugin::initialize(AppHandle&, const Json&) {
    return {};
}
bool Plugin::handle_command(AppHandle&, std::string_view, Invoke&) {
    return false;
}

namespace {

// The origin that may read the answer to `request` across origins: that of the page in the web
// view that asked when it is one of the application's, else the application origin.
std::string page_origin(AppCore& core, const platform::SchemeRequest& request,
                        const std::vector<std::string>& origins) {
    if (auto window = core.window(request.window_label)) {
        if (auto* native = window->native_for_main_thread()) {
            if (auto url = Url::parse(native->url())) {
                if (std::find(origins.begin(), origins.end(), url->origin()) != origins.end())
                    return url->origin();
            }
        }
    }
    return std::string(kAppOrigin);
}

}  // namespace

Builder::Builder() : states_(std::make_shared<StateStore>()) {}
Builder::~Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    auto name = plugin->name();
    std::erase_if(plugins_, [&](const auto& p) { return p->name() == name; });
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    command_handler_ = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::dev_mode(bool on) {
    dev_mode_ = on;
    return *this;
}

std::vector<std::string> Builder::plugin_names() const {
    std::vector<std::string> names;
    for (const auto& p : plugins_) names.push_back(p->name());
    return names;
}

Result<App> Builder::build(AppContext context) {
    if (dev_mode_ && context.config.build.dev_url) {
        if (auto allowed = check_dev_url(*context.config.build.dev_url); !allowed)
            return tl::unexpected(allowed.error());
    }
    auto core = std::make_shared<AppCore>();
    core->context = std::move(context);
    core->states = states_;
    core->command_handler = std::move(command_handler_);
    core->setup = std::move(setup_);
    core->dev_mode = dev_mode_;
    core->runtime = std::make_unique<Runtime>();
    core->launch_executable = platform::executable_path();
    core->launch_args = platform::command_line();
    core->page_events = std::make_shared<PageEvents>();
    core->core_groups.push_back(make_event_group());
    core->page_emitter = [events = std::weak_ptr<PageEvents>(core->page_events)](
                             const std::string& event, const Json& payload) {
        if (auto e = events.lock()) e->emit(event, std::nullopt, payload);
    };

    auto loop = platform::make_main_loop();
    if (!loop) return tl::unexpected(loop.error());
    core->loop = std::move(*loop);
    core->loop->on_termination_request([weak = std::weak_ptr<AppCore>(core)] {
        if (auto c = weak.lock()) c->request_exit(0);
    });
    auto host = platform::make_webview_host();
    if (!host) return tl::unexpected(host.error());
    core->host = std::move(*host);

    // The application's origins are fixed once the application is built.
    const auto origins = app_origins(core->dev_mode, core->context.config.build.dev_url);
    std::weak_ptr<AppCore> weak = core;
    auto registered = core->host->register_scheme(
        "atrium",
        [weak, origins](platform::SchemeRequest request, platform::SchemeResponder respond) {
            auto core = weak.lock();
            if (!core || !core->context.assets) {
                respond(platform::SchemeResponse{404, {}, ""});
                return;
            }
            // A page of another origin never reads the application's files, not even through
            // the requests the engine lets it make (a synchronous XMLHttpRequest).
            if (!may_read_app_files(request, origins)) {
                respond(refused_app_request());
                return;
            }
            // Unpacking a large asset takes long: it runs on the blocking pool, and the answer
            // goes back through the main loop. The runtime ends (and waits for its running tasks)
            // before the context that holds the assets.
            core->runtime->spawn_blocking(
                [assets = core->context.assets.get(), uri = std::move(request.uri),
                 origin = page_origin(*core, request, origins), respond = std::move(respond)] {
                    respond(serve_app_request(*assets, uri, origin));
                });
        });
    if (!registered) return tl::unexpected(registered.error());
    core->host->set_content_boundary({origins, [weak](const std::string& url, bool may_open) {
                                          if (auto c = weak.lock())
                                              hand_to_browser(*c->runtime, url, may_open);
                                      }});

    for (auto& group : core::command_groups()) core->core_groups.push_back(std::move(group));
    core->plugins = std::move(plugins_);
    AppHandle handle(core);
    // Every page gets, at its creation and in this order: the framework's bridge, the plugins'
    // scripts, then the global API scripts of the configuration.
    core->page_scripts = {scripts::kInitJs};
    for (auto& plugin : core->plugins) {
        const auto& blocks = core->context.config.plugins;
        auto block = blocks.find(plugin->name());
        if (auto r = plugin->initialize(handle, block == blocks.end() ? Json() : block->second); !r)
            return platform::fail(
                fmt::format("plugin {} failed to initialize: {}", plugin->name(), r.error().text));
        for (auto& script : plugin->page_scripts()) core->page_scripts.push_back(std::move(script));
        if (core->exit_requested()) break;
    }
    for (const auto& script : core->context.global_api_scripts)
        core->page_scripts.push_back(script);
    return App(std::move(handle));
}

}  // namespace atrium
