// Reading typed values out of JSON, with the reader's descriptions of a mismatch. Integers are
// kept apart from numbers written with a fraction or an exponent: 5.0 and 1e3 are never read as
// integers, whatever their value. The descriptions follow these patterns:
//   "invalid type: {found}, expected {wanted}"   a value of the wrong JSON kind
//   "invalid value: {found}, expected {wanted}"  an integer outside the wanted range
// where {found} is "integer `5`", "floating point `1.5`", "string \"a\"", "boolean `true`",
// "null", "sequence" or "map". Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "atrium/Config.h"

namespace atrium::json_read {

// The reader's names of what it expected.
inline constexpr std::string_view kBoolean = "a boolean";
inline constexpr std::string_view kI32 = "i32";
inline constexpr std::string_view kU8 = "u8";
inline constexpr std::string_view kU32 = "u32";
inline constexpr std::string_view kU64 = "u64";
inline constexpr std::string_view kF64 = "f64";
inline constexpr std::string_view kString = "a string";
inline constexpr std::string_view kSequence = "a sequence";

// The deepest nesting of arrays and objects that JSON text from outside the client (a page, a
// server, a file) may have: copying or comparing a value recurses once per level, so a deeper
// text could exhaust a thread's stack. `[]` has one level, `[{}]` two.
inline constexpr int kMaxDepth = 64;

// The most memory the values of JSON text from outside may take once read: kMostHeldPerByte
// bytes for each byte of the text, and kMostHeldAtLeast. A long array of numbers takes about 8
// for each byte; one of empty objects, arrays or texts 16 to 27, which would make the longest
// page call's body take most of a GiB.
inline constexpr std::size_t kMostHeldPerByte = 12;
inline constexpr std::size_t kMostHeldAtLeast = 64 * 1024;
[[nodiscard]] std::size_t most_held(std::size_t text_length);

// Reads JSON text from outside the client. The parse itself does not recurse, whatever the
// nesting. The error says what the text is, to follow "is " in the caller's own error:
// "not JSON", "nested deeper than 64 levels", or "made of values that would take more than
// {most_held} bytes". Depth and memory are found by one scan of the text before the parse.
[[nodiscard]] Result<Json> parse(std::string_view text);

// {found} for `value`.
[[nodiscard]] std::string describe(const Json& value);
// The shortest decimal form that reads back as `value`, with ".0" when it is whole ("3.0").
[[nodiscard]] std::string format_float(double value);
// `text` in double quotes with backslash escapes.
[[nodiscard]] std::string quote(std::string_view text);

[[nodiscard]] std::string invalid_type(const Json& found, std::string_view wanted);
[[nodiscard]] std::string invalid_value(const Json& found, std::string_view wanted);

[[nodiscard]] bool is_integer(const Json& value);

[[nodiscard]] Result<bool> read_bool(const Json& value);
[[nodiscard]] Result<std::int32_t> read_i32(const Json& value);
[[nodiscard]] Result<std::uint8_t> read_u8(const Json& value);
[[nodiscard]] Result<std::uint32_t> read_u32(const Json& value);
[[nodiscard]] Result<std::uint64_t> read_u64(const Json& value);
// Any JSON number, integers included.
[[nodiscard]] Result<double> read_f64(const Json& value);
[[nodiscard]] Result<std::string> read_string(const Json& value);
// A sequence of integers 0 to 255, in order.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_bytes(const Json& value);

}  // namespace atrium::json_read
