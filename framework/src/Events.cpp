/*
 * Keeps the pages' event listeners and serves the "event" command group. A page registers a
 * handler under an event name and its window label, and gets back an id. Emitting first hands the
 * event to the app-side listeners on the runtime. Then each listening page gets one text message
 * naming the event, the payload and its matching [handler, id] pairs. Pages are held weakly, and
 * closed or destroyed pages are dropped from the list at each emit.
 */
#include "Events.h"

#include <fmt/format.h>

#include <map>

#include "atrium/AppCore.h"
#include "core/CommandGroup.h"

namespace atrium {

std::uint64_t PageEvents::listen(std::string event, std::string window_label, std::uint32_t handler,
                                 const std::shared_ptr<platform::PageConnection>& page) {
    std::lock_guard guard(mutex_);
    // Ids start at 1 and grow under the mutex, so each listener gets its own id.
    auto id = next_id_++;
    listeners_.push_back({id, std::move(event), std::move(window_label), handler, page});
    return id;
}

void PageEvents::unlisten(const platform::PageConnection* page, std::uint64_t id) {
    std::lock_guard guard(mutex_);
    // Matching the page as well as the id keeps one page from removing another page's listener; an
    // unknown id removes nothing.
    std::erase_if(listeners_,
                  [&](const Listener& l) { return l.id == id && l.page.lock().get() == page; });
}

void PageEvents::emit(std::string_view event, const std::optional<std::string>& target,
                      const Json& payload) {
    // Deliveries are grouped per page, so each page gets one message however many of its handlers
    // listen.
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
            // Without a target, listeners in every window match; with one, only listeners
            // registered under that window label match.
            if (l.event != event || (target && l.window != *target)) continue;
            if (auto page = l.page.lock()) deliveries[page].emplace_back(l.handler, l.id);
        }
    }
    if (deliveries.empty()) return;
    // The event name and payload are serialized once, outside the lock, and shared by every page's
    // message. For example, handlers 3 and 5 with ids 7 and 9 give "listeners":[[3,7],[5,9]].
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
    // Empty names are invalid, and every character is checked against ASCII letters, digits and -
    // / : _, so non-ASCII bytes fail.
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

class EventGroup final : public core::CommandGroup {
  public:
    EventGroup() : CommandGroup("event", ArgTexts::Detailed) {
        add("listen", [](AppHandle& app, Invoke& call, const Args& args) -> Result<Json> {
            TRY(event, args.required("event", read_event_name));
            TRY(handler, args.u32("handler"));
            // The window label comes from the calling page, not from the arguments, so a page
            // listens for its own window.
            return app.core()->page_events->listen(event, call.window_label, handler, call.page);
        });
        add("unlisten", [](AppHandle& app, Invoke& call, const Args& args) -> Result<Json> {
            TRY(event, args.required("event", read_event_name));
            TRY(id, args.u64("eventId"));
            (void)event;  // read for its error; a listener is named by its id
            app.core()->page_events->unlisten(call.page.get(), id);
            return Json();
        });
        add("emit", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            return emit(app, std::nullopt, args);
        });
        add("emit_to", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(target, args.required("target", read_target));
            return emit(app, std::move(target), args);
        });
    }

  private:
    static Result<Json> emit(AppHandle& app, const std::optional<std::string>& target,
                             const Args& args) {
        TRY(event, args.required("event", read_event_name));
        TRY(payload, args.any("payload"));
        auto& core = *app.core();
        // App-side listeners receive the payload as JSON text, queued on the runtime, before any
        // page is messaged.
        core.notify_listeners_on_runtime(Event{event, dump_json(payload)});
        core.page_events->emit(event, target, payload);
        return Json();
    }
};

}  // namespace

std::unique_ptr<Plugin> make_event_group() {
    return std::make_unique<EventGroup>();
}

}  // namespace atrium
