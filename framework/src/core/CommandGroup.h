// The framework's own command groups and its plugins share this shape: a Plugin named after
// the group whose commands read their arguments (atrium/Args.h) and answer at once with their
// JSON value or their error text. Main thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "atrium/App.h"
#include "atrium/AppCore.h"
#include "atrium/Args.h"

namespace atrium::core {

// The window named by the optional argument `key`, else the one labelled `fallback`;
// `not_found` answers a label without a window.
[[nodiscard]] Result<std::shared_ptr<Window>> window_arg(AppHandle& app, const Args& args,
                                                         std::string_view key,
                                                         const std::string& fallback,
                                                         std::string_view not_found);

using CommandFn = std::function<Result<Json>(AppHandle& app, Invoke& call, const Args& args)>;

class CommandGroup : public Plugin {
  public:
    // `texts`: the wording of argument errors; the core groups' own is Brief.
    explicit CommandGroup(std::string name, ArgTexts texts = ArgTexts::Brief)
        : name_(std::move(name)), texts_(texts) {}
    std::string name() const override { return name_; }
    bool handle_command(AppHandle& app, std::string_view command, Invoke& call) override;

  protected:
    void add(std::string command, CommandFn fn) {
        commands_.emplace(std::move(command), std::move(fn));
    }

  private:
    std::string name_;
    ArgTexts texts_;
    std::map<std::string, CommandFn, std::less<>> commands_;
};

}  // namespace atrium::core
