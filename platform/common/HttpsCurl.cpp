/*
 * Fetches an HTTPS address with libcurl and streams its body to a caller's sink. https_stream
 * configures one easy handle, and libcurl calls on_data with each chunk. on_data enforces the byte
 * limit, feeds the sink and records in the shared Transfer why it stopped; https_stream reads that
 * after the transfer to choose its error. Transfer::start reports the announced length once:
 * before the first chunk, or at the end for an empty body. https_get collects the chunks into one
 * buffer.
 */
#include <curl/curl.h>

#include <chrono>
#include <memory>

#include "platform/Https.h"

namespace platform {
namespace {

constexpr long kMaxRedirects = 5;
constexpr long kStallBytesPerSecond = 1;

struct Transfer {
    const HttpsGet* request = nullptr;
    const HttpsSink* sink = nullptr;
    CURL* curl = nullptr;
    std::uint64_t received = 0;
    bool started = false;
    bool too_large = false;
    std::optional<Error> sink_error;

    void start() {
        if (started) return;
        started = true;
        // libcurl gives -1 when the response announced no length, which becomes an empty optional.
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (request->on_start)
            request->on_start(length >= 0
                                  ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                  : std::nullopt);
    }
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Returning fewer bytes than given makes libcurl abort; the flags set here let https_stream
    // tell the size limit and a sink failure apart from a network error. With max_bytes 1000, 900
    // received and a 200-byte chunk, 1100 exceeds the limit and nothing of the chunk reaches the
    // sink.
    if (transfer.received + n > transfer.request->max_bytes) {
        transfer.too_large = true;
        return 0;
    }
    transfer.start();
    transfer.received += n;
    auto taken = (*transfer.sink)(std::span(reinterpret_cast<const std::uint8_t*>(data), n));
    if (!taken) {
        transfer.sink_error = std::move(taken.error());
        return 0;
    }
    if (transfer.request->on_chunk) transfer.request->on_chunk(n);
    return n;
}

bool curl_ready() {
    // curl_global_init runs once per process; a failure is remembered, and every later call
    // refuses.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

}  // namespace

Result<void> https_stream(const HttpsGet& request, const HttpsSink& sink) {
    const std::string where = "\"" + request.url + "\"";
    // The scheme is compared case-insensitively; the protocol options below also keep redirects on
    // HTTPS only, at most five of them.
    if (request.url.size() < 8 || curl_strnequal(request.url.c_str(), "https://", 8) == 0)
        return fail("refused to fetch " + where + ": only https addresses are allowed");
    if (!curl_ready())
        return fail("could not fetch " + where + ": the HTTPS library did not start");
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return fail("could not fetch " + where + ": the HTTPS library did not start");

    Transfer transfer;
    transfer.request = &request;
    transfer.sink = &sink;
    transfer.curl = curl.get();
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // HTTP status 400 and above counts as a failure instead of a body.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connect_timeout.count()));
    if (request.total_timeout.count() > 0)
        curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(request.total_timeout.count()));
    // Aborts when fewer than one byte per second arrives for stall_timeout seconds.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
    // Lets libcurl refuse at once a response whose announced length is over the limit; on_data
    // still checks bodies of unknown length.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "tavrix-updater");
    if (request.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

    const auto began = std::chrono::steady_clock::now();
    const CURLcode code = curl_easy_perform(c);
    // A sink error is reported first, as the sink gave it, since libcurl only sees an aborted
    // write.
    if (transfer.sink_error) return tl::unexpected(std::move(*transfer.sink_error));
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return fail("could not fetch " + where + ": larger than " +
                    std::to_string(request.max_bytes) + " bytes");
    // The library's timer starts a little after ours and may round its deadline down by a
    // fraction of a millisecond: a time-out this close to the deadline is the deadline's.
    constexpr auto kTimerSlack = std::chrono::milliseconds(100);
    if (code == CURLE_OPERATION_TIMEDOUT && request.total_timeout.count() > 0 &&
        std::chrono::steady_clock::now() - began + kTimerSlack >= request.total_timeout)
        return fail("could not fetch " + where + ": it did not finish within " +
                    std::to_string(request.total_timeout.count()) + " s (" +
                    std::to_string(transfer.received) + " bytes received)");
    if (code != CURLE_OK)
        return fail("could not fetch " + where + ": " +
                    (error[0] ? std::string(error) : curl_easy_strerror(code)));
    // Calls on_start for a body so empty that on_data never ran; it does nothing when on_start
    // already ran.
    transfer.start();
    return {};
}

Result<std::vector<std::uint8_t>> https_get(const HttpsGet& request) {
    std::vector<std::uint8_t> body;
    auto done = https_stream(request, [&](std::span<const std::uint8_t> chunk) -> Result<void> {
        body.insert(body.end(), chunk.begin(), chunk.end());
        return {};
    });
    if (!done) return tl::unexpected(done.error());
    return body;
}

}  // namespace platform
