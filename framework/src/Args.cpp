/*
 * Reads typed command arguments out of an IPC call's body, which is either a JSON value or a raw
 * byte payload. Most accessors pass a json_read reader and a short reason to get or get_optional,
 * and the ArgTexts mode chooses between short and detailed error texts and changes a few rules:
 * nulls, bytes payloads and non-finite numbers. object() derives a view onto a nested object whose
 * key prefix is added to every error message. channel() turns a "__CHANNEL__:<id>" string into a
 * Channel bound to the calling page.
 */
#include "atrium/Args.h"

#include <fmt/format.h>

#include <cmath>

namespace atrium {
namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The channel id of a "__CHANNEL__:<id>" text, or none.
std::optional<std::uint32_t> parse_channel_text(std::string_view text) {
    if (!text.starts_with(kChannelPrefix)) return std::nullopt;
    auto digits = text.substr(kChannelPrefix.size());
    if (digits.empty()) return std::nullopt;
    // Checked after each digit, so an id above 4294967295 fails instead of wrapping. Leading zeros
    // are accepted, e.g. "__CHANNEL__:007" gives 7.
    std::uint64_t id = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
        if (id > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(id);
}

// Any element that is not a string fails the whole list with that element's error.
Result<std::vector<std::string>> read_texts(const Json& value) {
    if (!value.is_array())
        return platform::fail(json_read::invalid_type(value, json_read::kSequence));
    std::vector<std::string> out;
    for (const auto& element : value) {
        TRY(text, json_read::read_string(element));
        out.push_back(std::move(text));
    }
    return out;
}

}  // namespace

Args::Args(const AppHandle& app, const Invoke& call, ArgTexts texts)
    : Args(app, call, call.command, texts) {}

Args::Args(const AppHandle& app, const Invoke& call, std::string_view command, ArgTexts texts)
    : app_(&app), call_(&call), command_(command), texts_(texts) {
    // object_ is set only for an object body. An array or scalar JSON body leaves it null, so
    // every key then reads as absent.
    if (const auto* json = std::get_if<Json>(&call.body); json && json->is_object()) object_ = json;
    raw_ = std::get_if<std::vector<std::uint8_t>>(&call.body);
}

Result<const Json*> Args::lookup(std::string_view key) const {
    // In Detailed mode a bytes payload is an error for any key, while Brief mode falls through and
    // treats the key as absent.
    if (raw_ && texts_ == ArgTexts::Detailed)
        return tl::unexpected(error(
            key, fmt::format(
                     "command {} expected a value for key {} but the IPC call used a bytes payload",
                     command_, key)));
    if (!object_) return nullptr;
    auto it = object_->find(key);
    // A present null counts as absent only in Brief mode; Detailed mode hands back the null value
    // itself.
    if (it == object_->end() || (texts_ == ArgTexts::Brief && it->is_null())) return nullptr;
    return &*it;
}

const Json* Args::find(std::string_view key) const {
    // Unlike lookup, ignores the mode and the bytes payload and always treats null as absent.
    if (!object_) return nullptr;
    auto it = object_->find(key);
    return it == object_->end() || it->is_null() ? nullptr : &*it;
}

Error Args::error(std::string_view key, std::string_view reason) const {
    return Error(
        fmt::format("invalid args `{}{}` for command `{}`: {}", prefix_, key, command_, reason));
}

Error Args::missing(std::string_view key) const {
    if (texts_ == ArgTexts::Brief) return error(key, "missing required key");
    return error(key, fmt::format("command {} missing required key {}{}", command_, prefix_, key));
}

Error Args::refused(std::string_view key, const Error& reason, std::string_view brief) const {
    // Brief mode uses the short text when one is given; otherwise the reader's full error text is
    // used.
    return error(key, texts_ == ArgTexts::Brief && !brief.empty() ? brief : reason.text);
}

Error Args::missing_state() const {
    return Error(fmt::format(
        "state not managed for field `state` on command `{}`. You must call `.manage()` before "
        "using this command",
        command_));
}

Result<std::string> Args::text(std::string_view key) const {
    return get(key, json_read::read_string, "expected a string");
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
    return get_optional(key, json_read::read_string, "expected a string");
}

Result<std::vector<std::string>> Args::texts(std::string_view key) const {
    return get(key, read_texts, "expected a list of strings");
}

Result<double> Args::number(std::string_view key) const {
    TRY(value, get(key, json_read::read_f64, "expected a number"));
    // Only Brief mode rejects infinities and NaN; Detailed mode returns them.
    if (texts_ == ArgTexts::Brief && !std::isfinite(value))
        return tl::unexpected(error(key, "expected a finite number"));
    return value;
}

Result<bool> Args::boolean(std::string_view key) const {
    return get(key, json_read::read_bool, "expected a boolean");
}

Result<std::int32_t> Args::i32(std::string_view key) const {
    return get(key, json_read::read_i32, "expected a 32-bit integer");
}

Result<std::uint32_t> Args::u32(std::string_view key) const {
    return get(key, json_read::read_u32, "expected a 32-bit non-negative integer");
}

Result<std::uint64_t> Args::u64(std::string_view key) const {
    return get(key, json_read::read_u64, "expected a non-negative integer");
}

Result<std::optional<std::uint8_t>> Args::optional_u8(std::string_view key) const {
    return get_optional(key, json_read::read_u8, "expected an integer from 0 to 255");
}

Result<std::optional<std::uint64_t>> Args::optional_u64(std::string_view key) const {
    return get_optional(key, json_read::read_u64, "expected a non-negative integer");
}

Result<std::vector<std::uint8_t>> Args::bytes(std::string_view key) const {
    // In Brief mode a bytes payload is returned whole whatever the key. Otherwise a JSON binary
    // value is copied, and only then is the list-of-numbers reader tried.
    if (raw_ && texts_ == ArgTexts::Brief) return *raw_;
    if (const Json* value = find(key); value && value->is_binary())
        return std::vector<std::uint8_t>(value->get_binary().begin(), value->get_binary().end());
    return get(key, json_read::read_bytes, "expected a list of bytes");
}

Result<Json> Args::any(std::string_view key) const {
    TRY(value, lookup(key));
    // A missing key yields a null Json rather than an error.
    return value ? *value : Json();
}

Result<Channel> Args::channel(std::string_view key) const {
    TRY(value, text(key));
    auto id = parse_channel_text(value);
    if (id) return Channel(*id, call_->page);
    // Brief mode reports a short per-key error, while Detailed mode quotes the received text and
    // the expected format.
    if (texts_ == ArgTexts::Brief) return tl::unexpected(error(key, "expected a channel"));
    return platform::fail(fmt::format(
        "invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` format", value));
}

Args Args::object(std::string_view key) const {
    // The nested view copies this one, drops the bytes payload and appends "key." to the prefix,
    // e.g. object("a").object("b") reports key "x" as "a.b.x". A missing or non-object value gives
    // a view in which every key is absent.
    Args inner = *this;
    inner.prefix_ = prefix_ + std::string(key) + ".";
    inner.raw_ = nullptr;
    const Json* value = find(key);
    inner.object_ = value && value->is_object() ? value : nullptr;
    return inner;
}

}  // namespace atrium
