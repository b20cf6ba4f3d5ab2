// A channel to a page: binary messages from the native side to the handler that the page
// registered when it passed the channel as a command argument ("__CHANNEL__:<id>").
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/Result.h"
#include "platform/WebView.h"

namespace atrium {

using platform::Result;

class Channel {
  public:
    Channel(std::uint32_t id, std::shared_ptr<platform::PageConnection> page);

    [[nodiscard]] std::uint32_t id() const { return id_; }

    // Sends one message; the page receives it as an ArrayBuffer, in the order sent. Any
    // thread; does not wait for the page, and a slow page loses nothing. Fails once the page
    // (the document that made the channel) is gone.
    [[nodiscard]] Result<void> send(std::span<const std::uint8_t> data) const;
    // False once the page is gone.
    [[nodiscard]] bool is_open() const;

  private:
    std::uint32_t id_;
    std::shared_ptr<platform::PageConnection> page_;
};

}  // namespace atrium
