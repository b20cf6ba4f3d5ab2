#include "atrium/Args.h"

#include <fmt/format.h>

namespace atrium {

namespace {
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
}

Result<const Json*> ArgReader::lookup(std::string_view key) const {
    const auto* json = std::get_if<Json>(&call_.body);
    if (!json)
        return platform::fail(arg_error(
            key, fmt::format(
                     "command {} expected a value for key {} but the IPC call used a bytes payload",
                     command_, key)));
    if (!json->is_object()) return nullptr;
    auto it = json->find(key);
    return it == json->end() ? nullptr : &*it;
}

std::string ArgReader::arg_error(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

Result<Json> ArgReader::any(std::string_view key) const {
    auto value = lookup(key);
    if (!value) return tl::unexpected(value.error());
    return *value ? **value : Json();
}

std::optional<std::uint32_t> ArgReader::parse_channel_text(std::string_view text) {
    if (!text.starts_with(kChannelPrefix)) return std::nullopt;
    auto digits = text.substr(kChannelPrefix.size());
    if (digits.empty()) return std::nullopt;
    std::uint64_t id = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
        if (id > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(id);
}

std::string ArgReader::channel_text_error(std::string_view value) {
    return fmt::format(
        "invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` format", value);
}

Result<Channel> ArgReader::channel(std::string_view key) const {
    auto text = this->text(key);
    if (!text) return tl::unexpected(text.error());
    auto id = parse_channel_text(*text);
    if (!id) return platform::fail(channel_text_error(*text));
    return Channel(*id, call_.page);
}

std::string ArgReader::missing_state_text(std::string_view command) {
    return fmt::format(
        "state not managed for field `state` on command `{}`. You must call `.manage()` before "
        "using this command",
        command);
}

}  // namespace atrium
