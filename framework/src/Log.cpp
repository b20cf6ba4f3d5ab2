/*
 * Holds one process-wide log sink with a level threshold. write checks the threshold with a
 * lock-free atomic read and only then takes the mutex to copy the sink pointer. CapturingSink
 * collects records in memory, and ScopedCapture installs one for its own lifetime. The file also
 * has helpers that format durations and handles for log text.
 */
#include "atrium/Log.h"

#include <fmt/format.h>

#include <atomic>

namespace atrium::log {
namespace {

std::mutex g_sink_mutex;  // guards g_sink
std::shared_ptr<Sink> g_sink;
// Levels are compared as ints, and a record is written when its level is at or below this value.
std::atomic<int> g_max_level{0};  // 0: off

std::string trim_fraction(std::string digits) {
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return digits;
}

}  // namespace

void set_sink(std::shared_ptr<Sink> sink, Level max_level) {
    std::lock_guard guard(g_sink_mutex);
    // Clearing the sink also zeroes the threshold, so enabled() rejects every level.
    g_max_level.store(sink ? static_cast<int>(max_level) : 0);
    g_sink = std::move(sink);
}

bool enabled(Level level) {
    return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string text, SourceLocation where) {
    if (!enabled(level)) return;
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard guard(g_sink_mutex);
        // The sink is copied under the lock and called outside it. A concurrent set_sink therefore
        // cannot destroy it mid-write, and a slow sink does not block set_sink.
        sink = g_sink;
    }
    if (!sink) return;
    sink->write(
        Record{std::string(target), level, where.file_name(), where.line(), std::move(text)});
}

void CapturingSink::write(const Record& record) {
    std::lock_guard guard(mutex_);
    records_.push_back(record);
}

std::vector<Record> CapturingSink::records() const {
    std::lock_guard guard(mutex_);
    return records_;
}

std::vector<Record> CapturingSink::matching(std::string_view part) const {
    std::vector<Record> out;
    // Filters a snapshot taken by records(), so the lock is not held while scanning.
    for (auto& r : records())
        if (r.text.find(part) != std::string::npos) out.push_back(r);
    return out;
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CapturingSink>()) {
    set_sink(sink_);
}
ScopedCapture::~ScopedCapture() {
    // Always resets to no sink, whatever was installed before.
    set_sink(nullptr);
}

// Picks the largest unit the value reaches and trims trailing zeros from the fraction. Example:
// 1'500'000 ns gives "1.5ms", and a negative duration is clamped to "0ns".
std::string format_duration(std::chrono::nanoseconds d) {
    const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
    struct Unit {
        std::uint64_t size;
        const char* name;
        int digits;
    };
    static constexpr Unit units[] = {
        {1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "µs", 3}};
    for (const auto& u : units) {
        if (ns >= u.size) {
            auto whole = ns / u.size;
            // Zero-padding to the unit's width keeps leading zeros. 1'000'050 ns pads to "000050",
            // trims to "00005" and prints "1.00005ms".
            auto rest = trim_fraction(fmt::format("{:0{}}", ns % u.size, u.digits));
            return rest.empty() ? fmt::format("{}{}", whole, u.name)
                                : fmt::format("{}.{}{}", whole, rest, u.name);
        }
    }
    return fmt::format("{}ns", ns);
}

std::string format_handle(std::uint64_t handle) {
    // Prints lower-case hex with a "0x" prefix, for example 255 becomes "0xff".
    return fmt::format("{:#x}", handle);
}

}  // namespace atrium::log
