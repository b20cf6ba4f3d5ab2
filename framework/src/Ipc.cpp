// Page calls: from the platform's page link to the command authority and on to the command
// handler, a core group or a plugin.
#include <fmt/format.h>

#include "Events.h"
#include "atrium/AppCore.h"
#include "atrium/JsonRead.h"
#include "atrium/Log.h"
#include "platform/PageCallLimits.h"
#include "platform/Process.h"

namespace atrium {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// JSON bodies up to this length are read on the main thread at once (a few milliseconds at most);
// longer ones on the blocking pool, so that no call holds the main loop while it is read.
constexpr std::size_t kReadAtOnce = 256 * 1024;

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

// A call whose body is read on the blocking pool, or one that waits behind such a call: a
// window's calls reach their handlers in the order they came.
struct AppCore::WaitingCall {
    Invoke call;
    std::optional<Result<InvokeBody>> body;  // the body read elsewhere, once read
    bool ready = false;
};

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
    const bool elsewhere = runtime && loop && loop_running.load();
    if (auto* block = std::get_if<platform::PageCallBlock>(&page_call.body)) {
        if (block->data.size() > platform::kMaxCallBody) {
            call.responder.reject(platform::body_too_long(call.command));
            return;
        }
        auto read = [block = std::move(*block)]() mutable -> Result<InvokeBody> {
            if (!block.text) {
                InvokeBody bytes(std::in_place_type<std::vector<std::uint8_t>>, block.data.begin(),
                                 block.data.end());
                block = {};
                return bytes;
            }
            auto json = json_read::parse(block.data);
            block = {};
            if (!json) return tl::unexpected(json.error());
            return InvokeBody(std::in_place_type<Json>, std::move(*json));
        };
        if (elsewhere) return read_body_elsewhere(label, std::move(call), std::move(read));
        auto body = read();
        if (!body) {
            call.responder.reject(
                fmt::format("command {} has a body that is {}", call.command, body.error().text));
            return;
        }
        call.body = std::move(*body);
    } else if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&page_call.body)) {
        if (bytes->size() > platform::kMaxCallBody) {
            call.responder.reject(platform::body_too_long(call.command));
            return;
        }
        call.body = std::move(*bytes);
    } else {
        auto& text = std::get<std::string>(page_call.body);
        if (text.size() > platform::kMaxCallBody) {
            call.responder.reject(platform::body_too_long(call.command));
            return;
        }
        if (text.size() > kReadAtOnce && elsewhere)
            return read_body_elsewhere(
                label, std::move(call), [text = std::move(text)]() mutable -> Result<InvokeBody> {
                    auto json = json_read::parse(text);
                    std::string().swap(text);
                    if (!json) return tl::unexpected(json.error());
                    return InvokeBody(std::in_place_type<Json>, std::move(*json));
                });
        Result<Json> parsed = json_read::parse(text);
        if (!parsed) {
            call.responder.reject(
                fmt::format("command {} has a body that is {}", call.command, parsed.error().text));
            return;
        }
        call.body = std::move(*parsed);
    }
    if (auto waiting = waiting_calls_.find(label); waiting != waiting_calls_.end()) {
        // Behind a call whose body is being read.
        waiting->second.push_back(
            std::make_shared<WaitingCall>(WaitingCall{std::move(call), {}, true}));
        return;
    }
    dispatch_call(call);
}

void AppCore::read_body_elsewhere(const std::string& label, Invoke call,
                                  std::function<Result<InvokeBody>()> read) {
    auto waiting = std::make_shared<WaitingCall>(WaitingCall{std::move(call), {}, false});
    waiting_calls_[label].push_back(waiting);
    std::weak_ptr<AppCore> weak = weak_from_this();
    (void)runtime->spawn_blocking([weak, label, waiting, read = std::move(read)]() mutable {
        auto body = read();
        read = nullptr;  // what the body was read from goes here, off the main thread
        if (!body) platform::give_back_free_memory();
        auto core = weak.lock();
        if (!core) return;
        core->loop->post([weak, label, waiting, body = std::move(body)]() mutable {
            auto core = weak.lock();
            if (!core) return;
            waiting->body = std::move(body);
            waiting->ready = true;
            core->serve_waiting_calls(label);
        });
    });
}

void AppCore::serve_waiting_calls(const std::string& label) {
    auto it = waiting_calls_.find(label);
    while (it != waiting_calls_.end() && !it->second.empty() && it->second.front()->ready) {
        auto next = std::move(it->second.front());
        it->second.pop_front();
        Invoke& call = next->call;
        const bool read_elsewhere = next->body.has_value();
        if (read_elsewhere) {
            if (!*next->body) {
                call.responder.reject(fmt::format("command {} has a body that is {}", call.command,
                                                  next->body->error().text));
                continue;
            }
            call.body = std::move(**next->body);
        }
        dispatch_call(call);  // may serve calls of its own, and change waiting_calls_
        // A large body goes on the blocking pool too: freeing it takes as long as reading it, and
        // the memory it held goes back to the system.
        if (read_elsewhere && runtime)
            (void)runtime->spawn_blocking([body = std::move(call.body)]() mutable {
                { InvokeBody gone = std::move(body); }
                platform::give_back_free_memory();
            });
        it = waiting_calls_.find(label);
    }
    if (it != waiting_calls_.end() && it->second.empty()) waiting_calls_.erase(it);
}

void AppCore::route_call(Invoke& call, const CallOrigin& origin) {
    if (admit_call(call, origin)) dispatch_call(call);
}

bool AppCore::admit_call(Invoke& call, const CallOrigin& origin) {
    if (!platform::is_plain_command_name(call.command)) {
        call.responder.reject(platform::kCommandNameNotPlainText);
        return false;
    }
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
