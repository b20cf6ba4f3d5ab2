#include "Events.h"

#include <fmt/format.h>

#include <map>

#include "atrium/AppCore.h"
#include "atrium/Args.h"

namespace atrium {

std::uint64_t PageEvents::listen(std::string event, std::string window_label, std::uint32_t handler,
                                 const std::shared_ptr<platform::PageConnection>& page) {
    std::lock_guard guard(mutex_);
    auto id = next_id_++;
    listeners_.push_back({id, std::move(event), std::move(window_label), handler, page});
    return id;
}

void PageEvents::unlisten(const platform::PageConnection* page, std::uint64_t id) {
    std::lock_guard guard(mutex_);
    std::erase_if(listeners_,
                  [&](const Listener& l) { return l.id == id && l.page.lock().get() == page; });
}

void PageEvents::emit(std::string_view event, const std::optional<std::string>& target,
                      const Json& payload) {
    std::map<std::shared_ptr<platform::PageConnection>,
             std::vector<std::pair<std::uint32_t, std::uint64_t>>>
        deliveries;
    {
        std::lock_guard guard(mutex_);
        std::erase_if(listeners_, [](const Listener& l) {
            auto page = l.page.lock();
            return !page || !page->is_open();
        });
        for (const auto& l : listeners_) {
            if (l.event != event || (target && l.window != *target)) continue;
            if (auto page = l.page.lock()) deliveries[page].emplace_back(l.handler, l.id);
        }
    }
    if (deliveries.empty()) return;
    const std::string head =
        "{\"kind\":\"event\",\"event\":" + dump_json(Json(std::string(event))) +
        ",\"payload\":" + dump_json(payload) + ",\"listeners\":[";
    for (const auto& [page, listeners] : deliveries) {
        std::string text = head;
        for (std::size_t i = 0; i < listeners.size(); ++i)
            text += fmt::format("{}[{},{}]", i ? "," : "", listeners[i].first, listeners[i].second);
        text += "]}";
        (void)page->send_text(text);  // a page that is gone is forgotten at the next emit
    }
}

Result<std::string> read_event_name(const Json& value) {
    auto name = json_read::read_string(value);
    if (!name) return name;
    bool valid = !name->empty();
    for (char c : *name) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-' && c != '/' && c != ':' && c != '_') valid = false;
    }
    if (!valid)
        return platform::fail(
            "event names must include only alphanumeric characters, `-`, `/`, `:` and `_`");
    return name;
}

namespace {

// emit_to's target: a window label, or an object with one under "label".
Result<std::string> read_target(const Json& value) {
    if (value.is_object()) {
        auto label = value.find("label");
        if (label == value.end()) return platform::fail("missing field `label`");
        return json_read::read_string(*label);
    }
    return json_read::read_string(value);
}

class EventGroup final : public Plugin {
  public:
    std::string name() const override { return "event"; }

    bool handle_command(AppHandle& app, std::string_view command, Invoke& call) override {
        ArgReader args(app, call, command);
        auto& core = *app.core();
        if (command == "listen") {
            auto event = args.required("event", read_event_name);
            if (!event) return reject(call, event.error());
            auto handler = args.u32("handler");
            if (!handler) return reject(call, handler.error());
            call.responder.resolve(
                core.page_events->listen(*event, call.window_label, *handler, call.page));
            return true;
        }
        if (command == "unlisten") {
            auto event = args.required("event", read_event_name);
            if (!event) return reject(call, event.error());
            auto id = args.required("eventId", json_read::read_u64);
            if (!id) return reject(call, id.error());
            core.page_events->unlisten(call.page.get(), *id);
            call.responder.resolve(nullptr);
            return true;
        }
        if (command == "emit" || command == "emit_to") {
            std::optional<std::string> target;
            if (command == "emit_to") {
                auto t = args.required("target", read_target);
                if (!t) return reject(call, t.error());
                target = *t;
            }
            auto event = args.required("event", read_event_name);
            if (!event) return reject(call, event.error());
            auto payload = args.any("payload");
            if (!payload) return reject(call, payload.error());
            core.notify_listeners_on_runtime(Event{*event, dump_json(*payload)});
            core.page_events->emit(*event, target, *payload);
            call.responder.resolve(nullptr);
            return true;
        }
        return false;
    }

  private:
    static bool reject(Invoke& call, const platform::Error& error) {
        call.responder.reject(error.text);
        return true;
    }
};

}  // namespace

std::unique_ptr<Plugin> make_event_group() {
    return std::make_unique<EventGroup>();
}

}  // namespace atrium
