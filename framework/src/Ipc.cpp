// Page calls: from the platform's page link to the command authority and on to the command
// handler, a core group or a plugin.
#include <fmt/format.h>

#include "Events.h"
#include "atrium/AppCore.h"
#include "atrium/JsonRead.h"
#include "atrium/Log.h"

namespace atrium {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// The longest JSON body a page call may have. The largest calls the pages make are a
// microphone chunk (the console's 4096 samples are at most 32 KiB as numbers; a whole second of
// sound, 384 KiB) and an image given as RGBA numbers (a 1024x1024 icon, at most 16 MiB). Reading
// is linear, so the bound also bounds how long the main thread reads one call.
constexpr std::size_t kMaxJsonBody = 32 * 1024 * 1024;

std::string origin_of(const std::string& url) {
    auto parsed = Url::parse(url);
    return parsed ? parsed->origin() : std::string();
}

}  // namespace

CallOrigin AppCore::classify_origin(const std::string& document_url,
                                    const std::string& view_url) const {
    std::optional<Url> start_url;
    if (dev_mode) start_url = context.config.build.dev_url;
    auto origin = atrium::classify_origin(view_url, start_url, {});
    // The document must agree: a call that races a navigation is judged by the stricter of the two.
    if (origin.kind == CallOrigin::Kind::Local && origin_of(view_url) != origin_of(document_url))
        return CallOrigin::remote(view_url);
    return origin;
}

const AppCore::Caller& AppCore::judge_caller(const std::string& document_url,
                                             const std::string& view_url) {
    // A page calls again and again from one document: its URLs are parsed once.
    if (!last_caller_ || last_caller_->document_url != document_url ||
        last_caller_->view_url != view_url)
        last_caller_ = Caller{document_url, view_url, classify_origin(document_url, view_url),
                              origin_of(view_url)};
    return *last_caller_;
}

void AppCore::serve_page_call(const std::string& label, platform::PageCall page_call) {
    Invoke call{std::move(page_call.command),
                Json(),
                label,
                label,
                {},
                Responder::with_text(std::move(page_call.reply)),
                std::move(page_call.page)};
    const std::string& document_url = call.page ? call.page->url() : page_call.view_url;
    const Caller& caller = judge_caller(document_url, page_call.view_url);
    call.origin = caller.origin_text;
    // The authority first: a refused call's body is never read.
    if (!admit_call(call, caller.origin)) return;
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&page_call.body)) {
        call.body = std::move(*bytes);
    } else {
        const auto& text = std::get<std::string>(page_call.body);
        Result<Json> parsed =
            text.size() <= kMaxJsonBody
                ? json_read::parse(text)
                : platform::fail(fmt::format("longer than {} bytes", kMaxJsonBody));
        if (!parsed) {
            call.responder.reject(
                fmt::format("command {} has a body that is {}", call.command, parsed.error().text));
            return;
        }
        call.body = std::move(*parsed);
    }
    dispatch_call(call);
}

void AppCore::route_call(Invoke& call, const CallOrigin& origin) {
    if (admit_call(call, origin)) dispatch_call(call);
}

bool AppCore::admit_call(Invoke& call, const CallOrigin& origin) {
    static const CommandAuthority kDefaultAuthority;
    const CommandAuthority& authority =
        context.command_authority ? *context.command_authority : kDefaultAuthority;
    if (auto admitted =
            authority.check(call.command, call.window_label, call.webview_label, origin);
        !admitted) {
        call.responder.reject(admitted.error().text);
        return false;
    }
    return true;
}

void AppCore::dispatch_call(Invoke& call) {
    AppHandle app(shared_from_this());
    try {
        if (!call.command.starts_with(kPluginPrefix)) {
            if (!command_handler || !command_handler(app, call))
                call.responder.reject(fmt::format("Command {} not found", call.command));
            return;
        }
        std::string_view rest = std::string_view(call.command).substr(kPluginPrefix.size());
        auto bar = rest.find('|');
        if (bar == std::string_view::npos) {
            call.responder.reject(fmt::format("Command {} not found", call.command));
            return;
        }
        const std::string_view name = rest.substr(0, bar);
        const std::string command(rest.substr(bar + 1));
        Plugin* target = nullptr;
        for (auto& group : core_groups)
            if (!target && group->name() == name) target = group.get();
        for (auto& plugin : plugins)
            if (!target && plugin->name() == name) target = plugin.get();
        if (!target || !target->handle_command(app, command, call))
            call.responder.reject(fmt::format("Command {} not found", command));
    } catch (const std::exception& e) {
        call.responder.reject(fmt::format("command {} failed: {}", call.command, e.what()));
    } catch (...) {
        call.responder.reject(fmt::format("command {} failed", call.command));
    }
}

void AppCore::notify_listeners_on_runtime(Event event) {
    if (!runtime) {  // a core that no builder made: nothing to hand the listeners to
        notify_listeners(event);
        return;
    }
    {
        std::lock_guard guard(runtime_events_mutex_);
        runtime_events_.push_back(std::move(event));
        if (draining_) return;
        draining_ = true;
    }
    std::weak_ptr<AppCore> weak = weak_from_this();
    (void)runtime->spawn([weak] {
        auto core = weak.lock();
        if (!core) return;
        for (;;) {
            Event next;
            {
                std::lock_guard guard(core->runtime_events_mutex_);
                if (core->runtime_events_.empty()) {
                    core->draining_ = false;
                    return;
                }
                next = std::move(core->runtime_events_.front());
                core->runtime_events_.pop_front();
            }
            core->notify_listeners(next);
        }
    });
}

}  // namespace atrium
