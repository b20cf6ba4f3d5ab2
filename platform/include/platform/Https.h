// Fetching a document over HTTPS (and nothing else: plain HTTP and every other scheme are
// refused, redirects included), with bounded waits so that a missing network answers promptly.
//
// Threads: any thread; blocks the caller until the transfer ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace platform {

struct HttpsGet {
    std::string url;
    // Certificate authorities to trust instead of the system's (test builds only).
    std::optional<std::string> ca_file;
    std::chrono::seconds connect_timeout{10};
    // The whole transfer, from the first connection to the last byte; zero for no limit.
    std::chrono::seconds total_timeout{0};
    // A transfer that moves no byte for this long fails.
    std::chrono::seconds stall_timeout{30};
    // A body larger than this fails (at once when the server announces its length).
    std::uint64_t max_bytes = 1ull << 30;
    // Called once the headers are in, with the length the server announced, if any.
    std::function<void(std::optional<std::uint64_t>)> on_start;
    // Called for every chunk received, with its length.
    std::function<void(std::size_t)> on_chunk;
};

// Receives the body in order, one chunk at a time; an error ends the transfer with that error.
using HttpsSink = std::function<Result<void>(std::span<const std::uint8_t> chunk)>;

// Hands the body of a successful (2xx) answer to `sink` as it arrives, so that nothing but the
// chunk in flight is held. The error text names the address and the reason.
[[nodiscard]] Result<void> https_stream(const HttpsGet& request, const HttpsSink& sink);

// The body of a successful (2xx) answer, in memory: for small documents.
[[nodiscard]] Result<std::vector<std::uint8_t>> https_get(const HttpsGet& request);

}  // namespace platform
