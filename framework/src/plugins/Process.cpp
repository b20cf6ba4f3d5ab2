// "process": the page restarts the client (an orderly end, then the same executable with the
// same arguments); the client itself may end it with a code.
#include "atrium/Plugins.h"
#include "core/CommandGroup.h"

namespace atrium::plugins {
namespace {

class ProcessPlugin final : public core::CommandGroup {
  public:
    ProcessPlugin() : CommandGroup("process", ArgTexts::Detailed) {
        add("restart", [](AppHandle& app, Invoke&, const Args&) -> Result<Json> {
            app.restart();
            return Json();
        });
        add("exit", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(code, args.i32("code"));
            app.exit(code);
            return Json();
        });
    }
};

}  // namespace

std::unique_ptr<Plugin> process() {
    return std::make_unique<ProcessPlugin>();
}

}  // namespace atrium::plugins
