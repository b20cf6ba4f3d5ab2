// Fetching a document over HTTPS (and nothing else: plain HTTP and every other scheme are
// refused, redirects included), with bounded waits so that a missing network answers promptly.
//
// Threads: any thread; blocks the caller until the transfer ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace platform {

struct HttpsGet {
    std::string url;
    // Certificate authorities to trust instead of the system's (test builds only).
    std::optional<std::string> ca_file;
    std::chrono::seconds connect_timeout{10};
    // The whole transfer; zero for no limit (a download then ends only when it stalls).
    std::chrono::seconds total_timeout{0};
    // A transfer that moves no byte for this long fails.
    std::chrono::seconds stall_timeout{30};
    std::uint64_t max_bytes = 1ull << 30;
    // Called once the headers are in, with the length the server announced, if any.
    std::function<void(std::optional<std::uint64_t>)> on_start;
    // Called for every chunk received, with its length.
    std::function<void(std::size_t)> on_chunk;
};

// The body of a successful (2xx) answer. The error text names the address and the reason.
[[nodiscard]] Result<std::vector<std::uint8_t>> https_get(const HttpsGet& request);

}  // namespace platform
