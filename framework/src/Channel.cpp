/*
 * Sends binary data through a shared page connection under one channel id, and reports whether
 * that page is still open.
 */
#include "atrium/Channel.h"

#include <fmt/format.h>

namespace atrium {

Channel::Channel(std::uint32_t id, std::shared_ptr<platform::PageConnection> page)
    : id_(id), page_(std::move(page)) {}

Result<void> Channel::send(std::span<const std::uint8_t> data) const {
    // A null page fails like a refused send, so both end in the same closed-channel error.
    auto sent = page_ ? page_->send_binary(id_, data) : platform::fail("the page is gone");
    if (!sent)
        return platform::fail(fmt::format("channel {} is closed: {}", id_, sent.error().text));
    return {};
}

bool Channel::is_open() const {
    return page_ && page_->is_open();
}

}  // namespace atrium
