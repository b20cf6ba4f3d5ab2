// Objects that pages hold by number (images, menus): the application's resource table. A page
// creates a resource through a command, names it by its id in later calls, and closes it with
// "plugin:resources|close". Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace atrium {

class Resource {
  public:
    virtual ~Resource() = default;
};

using ResourceId = std::uint32_t;

class ResourceTable {
  public:
    // Keeps `resource` under a new id (ids start at 1 and are never reused).
    ResourceId add(std::shared_ptr<Resource> resource);
    // The resource under `id` when it is a T, otherwise null.
    template <typename T>
    [[nodiscard]] std::shared_ptr<T> get(ResourceId id) const {
        return std::dynamic_pointer_cast<T>(get_any(id));
    }
    [[nodiscard]] std::shared_ptr<Resource> get_any(ResourceId id) const;
    // Drops the table's reference; false when there is no such id.
    bool close(ResourceId id);

  private:
    mutable std::mutex mutex_;  // guards resources_ and next_
    std::map<ResourceId, std::shared_ptr<Resource>> resources_;
    ResourceId next_ = 1;
};

}  // namespace atrium
