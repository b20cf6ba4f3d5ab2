// The logging facade. Records carry a target (the writing module's namespace path), a level,
// the source file and line, and the text. No sink is installed by default, so nothing is
// written and records whose text costs work can be skipped with enabled(). Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace atrium::log {

// Where a record was written. std::source_location where the compiler provides it; clang
// before 15 over libstdc++ lacks it (the fuzzing build), so the same from the builtins.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
  public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            std::uint_least32_t line = __builtin_LINE()) noexcept {
        SourceLocation where;
        where.file_ = file;
        where.line_ = line;
        return where;
    }
    [[nodiscard]] constexpr const char* file_name() const noexcept { return file_; }
    [[nodiscard]] constexpr std::uint_least32_t line() const noexcept { return line_; }

  private:
    const char* file_ = "";
    std::uint_least32_t line_ = 0;
};
#endif

enum class Level { Error = 1, Warn, Info, Debug, Trace };

struct Record {
    std::string target;
    Level level;
    std::string file;
    std::uint32_t line;
    std::string text;
};

class Sink {
  public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;  // called on the writing thread
};

// Installs sink and lets records up to max_level through; a null sink turns logging off.
void set_sink(std::shared_ptr<Sink> sink, Level max_level = Level::Trace);
[[nodiscard]] bool enabled(Level level);

void write(Level level, std::string_view target, std::string text,
           SourceLocation where = SourceLocation::current());

inline void error(std::string_view target, std::string text,
                  SourceLocation where = SourceLocation::current()) {
    write(Level::Error, target, std::move(text), where);
}
inline void warn(std::string_view target, std::string text,
                 SourceLocation where = SourceLocation::current()) {
    write(Level::Warn, target, std::move(text), where);
}
inline void info(std::string_view target, std::string text,
                 SourceLocation where = SourceLocation::current()) {
    write(Level::Info, target, std::move(text), where);
}

// Keeps every record; for tests. Installed on construction, removed on destruction.
class CapturingSink : public Sink, public std::enable_shared_from_this<CapturingSink> {
  public:
    void write(const Record& record) override;
    [[nodiscard]] std::vector<Record> records() const;
    // Records whose text contains `part`.
    [[nodiscard]] std::vector<Record> matching(std::string_view part) const;

  private:
    mutable std::mutex mutex_;  // guards records_
    std::vector<Record> records_;
};

// Installs a CapturingSink for the lifetime of the guard.
class ScopedCapture {
  public:
    ScopedCapture();
    ~ScopedCapture();
    CapturingSink& sink() { return *sink_; }

  private:
    std::shared_ptr<CapturingSink> sink_;
};

// "1.5s", "12s", "250ms", "1.25ms", "812µs", "0ns".
std::string format_duration(std::chrono::nanoseconds d);
// "0x1a2b": lower-case hexadecimal without leading zeros.
std::string format_handle(std::uint64_t handle);

}  // namespace atrium::log
