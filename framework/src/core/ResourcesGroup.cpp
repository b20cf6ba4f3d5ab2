// "plugin:resources|close": drops a resource (an image, a menu) that a page holds by id.
#include "atrium/CoreGroups.h"
#include "core/CommandGroup.h"

namespace atrium::core {
namespace {

class ResourcesGroup final : public CommandGroup {
  public:
    ResourcesGroup() : CommandGroup("resources") {
        add("close", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(rid, args.u64("rid"));
            if (rid > UINT32_MAX || !app.core()->resources.close(static_cast<ResourceId>(rid)))
                return platform::fail("resource id " + std::to_string(rid) + " is invalid");
            return Json();
        });
    }
};

}  // namespace

std::unique_ptr<Plugin> resources_group() {
    return std::make_unique<ResourcesGroup>();
}

}  // namespace atrium::core
