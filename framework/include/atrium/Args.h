// The one argument reader of every command handler: the client's command bridge, the
// framework's command groups and its plugins. It reads the named arguments of one call's JSON
// body, one at a time; a body that is not a JSON object has no keys.
//
// How a plugin command reads its arguments: make the plugin a core::CommandGroup
// ("core/CommandGroup.h") with ArgTexts::Detailed; each command reads one argument a line with
// TRY (platform/Try.h) and returns its answer; the first argument that cannot be read returns
// its error, which answers the call:
//     MyPlugin() : CommandGroup("volume", ArgTexts::Detailed) {
//         add("set", [](AppHandle&, Invoke&, const Args& args) -> Result<Json> {
//             TRY(level, args.number("level"));
//             TRY(device, args.optional_text("device"));
//             return set_volume(level, device);  // a Result<Json>
//         });
//     }
//
// Error texts: "invalid args `{key}` for command `{command}`: {reason}" ({key} is "outer.inner"
// inside object()), the reason in one of two wordings:
//   Detailed (the client's commands, plugins): "command {command} missing required key {key}",
//     "command {command} expected a value for key {key} but the IPC call used a bytes payload",
//     or the JSON reader's description (atrium/JsonRead.h); JSON null is a value of the wrong
//     type for a required argument; a bad channel answers "invalid channel value `{value}`,
//     expected a string in the `__CHANNEL__:ID` format" alone.
//   Brief (the framework's core groups): "missing required key", "expected a string",
//     "expected a channel"...; null counts as absent; a raw-bytes body has no keys and is the
//     value of bytes().
// Missing managed state: "state not managed for field `state` on command `{command}`. You must
// call `.manage()` before using this command".
//
// Threads: any thread that holds the call; a reader borrows the app and the call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atrium/App.h"
#include "atrium/Channel.h"
#include "atrium/JsonRead.h"
#include "platform/Try.h"

namespace atrium {

// The wording of argument errors (above).
enum class ArgTexts { Detailed, Brief };

class Args {
  public:
    // `command` names the command in error texts; by default the call's name.
    Args(const AppHandle& app, const Invoke& call, ArgTexts texts = ArgTexts::Detailed);
    Args(const AppHandle& app, const Invoke& call, std::string_view command,
         ArgTexts texts = ArgTexts::Detailed);

    [[nodiscard]] Result<std::string> text(std::string_view key) const;
    [[nodiscard]] Result<std::optional<std::string>> optional_text(std::string_view key) const;
    // A list of texts.
    [[nodiscard]] Result<std::vector<std::string>> texts(std::string_view key) const;
    // Any JSON number (Brief: finite).
    [[nodiscard]] Result<double> number(std::string_view key) const;
    [[nodiscard]] Result<bool> boolean(std::string_view key) const;
    // Integers written without fraction or exponent, in the type's range.
    [[nodiscard]] Result<std::int32_t> i32(std::string_view key) const;
    [[nodiscard]] Result<std::uint32_t> u32(std::string_view key) const;
    [[nodiscard]] Result<std::uint64_t> u64(std::string_view key) const;
    [[nodiscard]] Result<std::optional<std::uint8_t>> optional_u8(std::string_view key) const;
    [[nodiscard]] Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
    // A list of integers 0 to 255.
    [[nodiscard]] Result<std::vector<std::uint8_t>> bytes(std::string_view key) const;
    // Any JSON value; absent gives null.
    [[nodiscard]] Result<Json> any(std::string_view key) const;
    // A channel to the calling page, from a "__CHANNEL__:<id>" text.
    [[nodiscard]] Result<Channel> channel(std::string_view key) const;
    // The arguments inside the object under `key` (none when absent or not an object).
    [[nodiscard]] Args object(std::string_view key) const;
    // The value under `key`, or null when absent, JSON null or the body is raw bytes.
    [[nodiscard]] const Json* find(std::string_view key) const;

    // An argument read by `read` (const Json& -> Result<T>), whose error is the reason.
    template <typename Read>
    [[nodiscard]] auto required(std::string_view key, Read read) const
        -> decltype(read(std::declval<const Json&>())) {
        return get(key, read, {});
    }
    // The same, for an argument whose absence (or null) means no value.
    template <typename Read>
    [[nodiscard]] auto optional(std::string_view key, Read read) const
        -> Result<std::optional<typename decltype(read(std::declval<const Json&>()))::value_type>> {
        return get_optional(key, read, {});
    }

    // The managed state of type T (the argument "state").
    template <typename T>
    [[nodiscard]] Result<std::shared_ptr<T>> state() const {
        if (auto value = app_->try_state<T>()) return value;
        return tl::unexpected(missing_state());
    }

    // "invalid args `{key}` for command `{command}`: {reason}".
    [[nodiscard]] Error error(std::string_view key, std::string_view reason) const;
    [[nodiscard]] const std::string& command() const { return command_; }
    [[nodiscard]] const Invoke& call() const { return *call_; }

  private:
    // The value under `key`: null when absent; an error for a raw-bytes body (Detailed).
    [[nodiscard]] Result<const Json*> lookup(std::string_view key) const;
    [[nodiscard]] Error missing(std::string_view key) const;
    [[nodiscard]] Error missing_state() const;
    // The reason of a value that `read` refused: its own, or `brief` in the Brief wording.
    [[nodiscard]] Error refused(std::string_view key, const Error& reason,
                                std::string_view brief) const;

    template <typename Read>
    auto get(std::string_view key, Read read, std::string_view brief) const
        -> decltype(read(std::declval<const Json&>())) {
        TRY(value, lookup(key));
        if (!value) return tl::unexpected(missing(key));
        auto out = read(*value);
        if (!out) return tl::unexpected(refused(key, out.error(), brief));
        return out;
    }
    template <typename Read>
    auto get_optional(std::string_view key, Read read, std::string_view brief) const
        -> Result<std::optional<typename decltype(read(std::declval<const Json&>()))::value_type>> {
        TRY(value, lookup(key));
        if (!value || value->is_null()) return std::nullopt;
        auto out = read(*value);
        if (!out) return tl::unexpected(refused(key, out.error(), brief));
        return std::optional(std::move(*out));
    }

    const AppHandle* app_;
    const Invoke* call_;
    std::string command_;
    ArgTexts texts_;
    const Json* object_ = nullptr;                    // the body when it is a JSON object
    const std::vector<std::uint8_t>* raw_ = nullptr;  // the body when it is raw bytes
    std::string prefix_;                              // of error keys: "outer."
};

}  // namespace atrium
