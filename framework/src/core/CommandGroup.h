// The framework's own command groups share this shape: a Plugin named after the group whose
// commands read their arguments from the call's JSON body and answer at once. Main thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "atrium/App.h"
#include "atrium/AppCore.h"

namespace atrium::core {

// Reads the named arguments of one call. Every error reads
// "invalid args `<key>` for command `<command>`: <what>".
class Args {
  public:
    Args(std::string_view command, const Invoke& call);
    // The arguments inside the object under `key` of `parent` (none when absent); errors name
    // the key as "<key>.<inner key>".
    Args(const Args& parent, std::string_view key);

    [[nodiscard]] Result<std::string> string(std::string_view key) const;
    [[nodiscard]] Result<std::optional<std::string>> optional_string(std::string_view key) const;
    [[nodiscard]] Result<double> number(std::string_view key) const;
    [[nodiscard]] Result<bool> boolean(std::string_view key) const;
    [[nodiscard]] Result<std::uint64_t> unsigned_integer(std::string_view key) const;
    [[nodiscard]] Result<std::optional<std::uint64_t>> optional_unsigned_integer(
        std::string_view key) const;
    [[nodiscard]] Result<std::vector<std::string>> strings(std::string_view key) const;
    // A list of integers 0..255, or the raw-bytes body itself when `key` is absent and the
    // body is raw bytes.
    [[nodiscard]] Result<std::vector<std::uint8_t>> bytes(std::string_view key) const;
    // The value under `key`, or null when absent.
    [[nodiscard]] const Json* find(std::string_view key) const;

    [[nodiscard]] Error error(std::string_view key, std::string_view what) const;
    [[nodiscard]] const std::string& command() const { return command_; }

  private:
    std::string command_;
    const Invoke* call_ = nullptr;  // null for nested arguments
    const Json* object_ = nullptr;  // the body when it is a JSON object
    std::string prefix_;            // of error keys
};

using CommandFn = std::function<Result<Json>(AppHandle& app, Invoke& call, const Args& args)>;

class CommandGroup : public Plugin {
  public:
    explicit CommandGroup(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    bool handle_command(AppHandle& app, std::string_view command, Invoke& call) override;

  protected:
    void add(std::string command, CommandFn fn) {
        commands_.emplace(std::move(command), std::move(fn));
    }

  private:
    std::string name_;
    std::map<std::string, CommandFn, std::less<>> commands_;
};

// Unwraps a Result inside a command: returns its error from the enclosing function.
#define ATRIUM_TRY(var, expr)                                       \
    auto var##_result = (expr);                                     \
    if (!var##_result) return tl::unexpected(var##_result.error()); \
    auto var = std::move(*var##_result)

}  // namespace atrium::core
