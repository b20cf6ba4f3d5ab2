#include "atrium/JsonRead.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <limits>

namespace atrium::json_read {
namespace {

// Reads an integer of [min, max] from a JSON integer; `wanted` names the kind.
template <typename T>
Result<T> read_integer(const Json& value, std::string_view wanted) {
    if (!is_integer(value)) return platform::fail(invalid_type(value, wanted));
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return platform::fail(invalid_value(value, wanted));
        return static_cast<T>(n);
    }
    auto n = value.get<std::int64_t>();
    if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (n > 0 &&
         static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
        return platform::fail(invalid_value(value, wanted));
    return static_cast<T>(n);
}

// What one scan of `text` finds, counting outside strings: the deepest nesting of arrays and
// objects, and about how much memory its values take once read (at least the bytes below, the
// allocator's rounding aside). For any other text it means nothing, and the parse says so.
struct Shape {
    std::ptrdiff_t deepest = 0;
    std::size_t held = 0;
};

// What an allocation of `n` bytes takes from the heap: a word of its own, in 16-byte steps.
constexpr std::size_t heap_bytes(std::size_t n) {
    return (n + sizeof(void*) + 15) / 16 * 16;
}

// The memory a value takes in its parent (or as the root), and what an array, an object and a
// text allocate besides (a string's characters aside: no more than the text itself).
constexpr std::size_t kValueBytes = sizeof(Json);
constexpr std::size_t kArrayBytes = heap_bytes(sizeof(Json::array_t));
constexpr std::size_t kObjectBytes = heap_bytes(sizeof(Json::object_t));
constexpr std::size_t kStringBytes = heap_bytes(sizeof(Json::string_t));

// One pass, no allocation: a reader's callback or handler would cost as much as the parse itself.
Shape shape_of(std::string_view text) {
    Shape shape;
    std::ptrdiff_t depth = 0;
    bool in_string = false;
    char last = ',';  // the last character outside strings that is not white space
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;  // the escaped character never ends the string
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '"') {
            in_string = true;
            // A member's name is a string too, held in its object's node beside its value.
            shape.held += kValueBytes + kStringBytes;
        } else if (c == '[' || c == '{') {
            shape.deepest = std::max(shape.deepest, ++depth);
            shape.held += kValueBytes + (c == '[' ? kArrayBytes : kObjectBytes);
        } else if (c == ']' || c == '}') {
            --depth;
        } else if (last == ',' || last == '[' || last == ':') {
            shape.held += kValueBytes;  // a number, true, false or null begins
        }
        last = c;
    }
    return shape;
}

}  // namespace

std::size_t most_held(std::size_t text_length) {
    return kMostHeldPerByte * text_length + kMostHeldAtLeast;
}

Result<Json> parse(std::string_view text) {
    // Too deep or too costly is said only of JSON text; anything else is "not JSON", however it
    // looks.
    const Shape shape = shape_of(text);
    if (shape.deepest > kMaxDepth) {
        if (!Json::accept(text)) return platform::fail("not JSON");
        return platform::fail(fmt::format("nested deeper than {} levels", kMaxDepth));
    }
    if (shape.held > most_held(text.size())) {
        if (!Json::accept(text)) return platform::fail("not JSON");
        return platform::fail(fmt::format("made of values that would take more than {} bytes",
                                          most_held(text.size())));
    }
    auto json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) return platform::fail("not JSON");
    return json;
}

std::string format_float(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, ec == std::errc() ? end : buf);
    auto e = text.find('e');
    std::string mantissa = text.substr(0, e);
    std::string exponent;
    if (e != std::string::npos) {
        exponent = text.substr(e + 1);
        bool negative = !exponent.empty() && exponent[0] == '-';
        std::size_t digits = exponent.find_first_not_of("+-");
        digits = exponent.find_first_not_of('0', digits);
        exponent = std::string(negative ? "-" : "") +
                   (digits == std::string::npos ? "0" : exponent.substr(digits));
    }
    if (exponent.empty() && mantissa.find_first_not_of("-0123456789") == std::string::npos)
        mantissa += ".0";
    return exponent.empty() ? mantissa : mantissa + "e" + exponent;
}

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                else
                    out += c;
        }
    }
    return out + "\"";
}

std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_float:
            return "floating point `" + format_float(value.get<double>()) + "`";
        case Json::value_t::string:
            return "string " + quote(value.get_ref<const std::string&>());
        case Json::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        case Json::value_t::binary:
            return "byte array";
        default:
            return "null";
    }
}

std::string invalid_type(const Json& found, std::string_view wanted) {
    return fmt::format("invalid type: {}, expected {}", describe(found), wanted);
}

std::string invalid_value(const Json& found, std::string_view wanted) {
    return fmt::format("invalid value: {}, expected {}", describe(found), wanted);
}

bool is_integer(const Json& value) {
    return value.is_number_integer();
}  // signed or unsigned, never float

Result<bool> read_bool(const Json& value) {
    if (!value.is_boolean()) return platform::fail(invalid_type(value, kBoolean));
    return value.get<bool>();
}

Result<std::int32_t> read_i32(const Json& value) {
    return read_integer<std::int32_t>(value, kI32);
}
Result<std::uint8_t> read_u8(const Json& value) {
    return read_integer<std::uint8_t>(value, kU8);
}
Result<std::uint32_t> read_u32(const Json& value) {
    return read_integer<std::uint32_t>(value, kU32);
}
Result<std::uint64_t> read_u64(const Json& value) {
    return read_integer<std::uint64_t>(value, kU64);
}

Result<double> read_f64(const Json& value) {
    if (!value.is_number()) return platform::fail(invalid_type(value, kF64));
    return value.get<double>();
}

Result<std::string> read_string(const Json& value) {
    if (!value.is_string()) return platform::fail(invalid_type(value, kString));
    return value.get<std::string>();
}

Result<std::vector<std::uint8_t>> read_bytes(const Json& value) {
    if (!value.is_array()) return platform::fail(invalid_type(value, kSequence));
    std::vector<std::uint8_t> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        auto byte = read_u8(element);
        if (!byte) return tl::unexpected(byte.error());
        out.push_back(*byte);
    }
    return out;
}

}  // namespace atrium::json_read
