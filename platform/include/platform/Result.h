// Result<T>: the outcome of every fallible operation. Error carries the exact text that
// reaches the page or the log; no exception crosses a module boundary.
#pragma once

#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace platform {

struct Error {
    std::string text;

    Error() = default;
    explicit Error(std::string t) : text(std::move(t)) {}

    friend bool operator==(const Error&, const Error&) = default;
};

template <typename T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string text) {
    return tl::unexpected<Error>(Error{std::move(text)});
}

// Text of errno as "call(object): message", the form every wrapped system call reports.
std::string errno_text(const std::string& call, const std::string& object, int err);

}  // namespace platform
