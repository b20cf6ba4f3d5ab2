// Reading a command's arguments from a call, one argument at a time, with the framework's
// error texts:
//   "invalid args `{key}` for command `{name}`: {reason}", the reason being
//     "command {name} expected a value for key {key} but the IPC call used a bytes payload",
//     "command {name} missing required key {key}", or the JSON reader's description;
//   "invalid channel value `{value}`, expected a string in the `__CHANNEL__:ID` format";
//   "state not managed for field `state` on command `{name}`. You must call `.manage()`
//    before using this command".
// A body that is not a JSON object has no keys. An optional argument that is absent or null
// has no value. Main thread or any thread that holds the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atrium/App.h"
#include "atrium/Channel.h"
#include "atrium/JsonRead.h"

namespace atrium {

class ArgReader {
  public:
    ArgReader(const AppHandle& app, const Invoke& call)
        : app_(app), call_(call), command_(call.command) {}
    // For a plugin's command: `command` names it in the error texts ("listen", not
    // "plugin:event|listen").
    ArgReader(const AppHandle& app, const Invoke& call, std::string_view command)
        : app_(app), call_(call), command_(command) {}

    [[nodiscard]] Result<bool> boolean(std::string_view key) const {
        return required(key, json_read::read_bool);
    }
    [[nodiscard]] Result<std::int32_t> i32(std::string_view key) const {
        return required(key, json_read::read_i32);
    }
    [[nodiscard]] Result<std::uint32_t> u32(std::string_view key) const {
        return required(key, json_read::read_u32);
    }
    [[nodiscard]] Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const {
        return optional(key, json_read::read_u64);
    }
    [[nodiscard]] Result<std::optional<std::uint8_t>> optional_u8(std::string_view key) const {
        return optional(key, json_read::read_u8);
    }
    [[nodiscard]] Result<double> f64(std::string_view key) const {
        return required(key, json_read::read_f64);
    }
    [[nodiscard]] Result<std::string> text(std::string_view key) const {
        return required(key, json_read::read_string);
    }
    [[nodiscard]] Result<std::optional<std::string>> optional_text(std::string_view key) const {
        return optional(key, json_read::read_string);
    }
    [[nodiscard]] Result<std::vector<std::uint8_t>> bytes(std::string_view key) const {
        return required(key, json_read::read_bytes);
    }
    // Any JSON value; absent or null gives null.
    [[nodiscard]] Result<Json> any(std::string_view key) const;
    // A channel to the calling page.
    [[nodiscard]] Result<Channel> channel(std::string_view key) const;

    // A required argument read by `read` (const Json& -> Result<T>), whose error text is the
    // JSON reader's description.
    template <typename Read>
    auto required(std::string_view key, Read read) const
        -> decltype(read(std::declval<const Json&>())) {
        auto value = lookup(key);
        if (!value) return tl::unexpected(value.error());
        if (!*value)
            return platform::fail(arg_error(key, "command " + std::string(command_) +
                                                     " missing required key " + std::string(key)));
        auto out = read(**value);
        if (!out) return platform::fail(arg_error(key, out.error().text));
        return out;
    }
    // The same, for an argument whose absence (or null) means no value.
    template <typename Read>
    auto optional(std::string_view key, Read read) const
        -> Result<std::optional<typename decltype(read(std::declval<const Json&>()))::value_type>> {
        auto value = lookup(key);
        if (!value) return tl::unexpected(value.error());
        if (!*value || (*value)->is_null()) return std::nullopt;
        auto out = read(**value);
        if (!out) return platform::fail(arg_error(key, out.error().text));
        return std::optional(std::move(*out));
    }

    // The managed state of type T (the argument "state").
    template <typename T>
    [[nodiscard]] Result<std::shared_ptr<T>> state() const {
        if (auto value = app_.try_state<T>()) return value;
        return platform::fail(missing_state_text(command_));
    }

    [[nodiscard]] const AppHandle& app() const { return app_; }

    [[nodiscard]] static std::string missing_state_text(std::string_view command);
    [[nodiscard]] static std::string channel_text_error(std::string_view value);
    // The channel id of a "__CHANNEL__:<id>" text, or none.
    [[nodiscard]] static std::optional<std::uint32_t> parse_channel_text(std::string_view text);

  private:
    // The value under `key`, null when absent; an error for a raw-bytes body.
    [[nodiscard]] Result<const Json*> lookup(std::string_view key) const;
    [[nodiscard]] std::string arg_error(std::string_view key, std::string_view reason) const;

    const AppHandle& app_;
    const Invoke& call_;
    const std::string_view command_;
};

}  // namespace atrium
