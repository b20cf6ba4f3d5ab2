// "process": the page restarts the client (an orderly end, then the same executable with the
// same arguments); the client itself may end it with a code.
#include <cmath>
#include <limits>

#include "atrium/Plugins.h"
#include "core/CommandGroup.h"

namespace atrium::plugins {
namespace {

class ProcessPlugin final : public core::CommandGroup {
  public:
    ProcessPlugin() : CommandGroup("process") {
        add("restart", [](AppHandle& app, Invoke&, const core::Args&) -> Result<Json> {
            app.restart();
            return Json();
        });
        add("exit", [](AppHandle& app, Invoke&, const core::Args& args) -> Result<Json> {
            ATRIUM_TRY(code, args.number("code"));
            if (std::trunc(code) != code || code < std::numeric_limits<int>::min() ||
                code > std::numeric_limits<int>::max())
                return tl::unexpected(args.error("code", "expected an i32"));
            app.exit(static_cast<int>(code));
            return Json();
        });
    }
};

}  // namespace

std::unique_ptr<Plugin> process() {
    return std::make_unique<ProcessPlugin>();
}

}  // namespace atrium::plugins
