// The pages' event listeners, and the "event" core group through which pages listen, emit
// and emit to one window. Framework-internal.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atrium/App.h"

namespace atrium {

// Which page listens to which event with which of its handlers. Any thread.
class PageEvents {
  public:
    // Registers handler `handler` of `page` (in window `window_label`) for `event`; answers the
    // listener's id.
    std::uint64_t listen(std::string event, std::string window_label, std::uint32_t handler,
                         const std::shared_ptr<platform::PageConnection>& page);
    // Removes listener `id` of `page`; nothing when it is not that page's.
    void unlisten(const platform::PageConnection* page, std::uint64_t id);
    // Delivers the event to every page listening to it (only to those of window `target` when
    // given); pages that are gone are forgotten.
    void emit(std::string_view event, const std::optional<std::string>& target,
              const Json& payload);

  private:
    struct Listener {
        std::uint64_t id;
        std::string event;
        std::string window;
        std::uint32_t handler;
        std::weak_ptr<platform::PageConnection> page;
    };
    std::mutex mutex_;  // guards listeners_ and next_id_
    std::vector<Listener> listeners_;
    std::uint64_t next_id_ = 1;
};

// Events carry names made of letters, digits and "-", "/", ":", "_".
[[nodiscard]] Result<std::string> read_event_name(const Json& value);

// The core group "event": listen, unlisten, emit, emit_to.
std::unique_ptr<Plugin> make_event_group();

}  // namespace atrium
