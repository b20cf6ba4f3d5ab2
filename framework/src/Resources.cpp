/*
 * Mutex-guarded table that gives each added resource the next id from a counter, so ids are not
 * handed out twice. An unknown or closed id yields null from get_any and false from close.
 */
#include "atrium/Resources.h"

namespace atrium {

ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
    std::lock_guard guard(mutex_);
    auto id = next_++;
    resources_.emplace(id, std::move(resource));
    return id;
}

std::shared_ptr<Resource> ResourceTable::get_any(ResourceId id) const {
    std::lock_guard guard(mutex_);
    auto it = resources_.find(id);
    return it == resources_.end() ? nullptr : it->second;
}

bool ResourceTable::close(ResourceId id) {
    // Declared before the guard, so it is destroyed after the guard unlocks, and the resource's
    // destructor runs without mutex_ held.
    std::shared_ptr<Resource> gone;  // released outside the lock
    std::lock_guard guard(mutex_);
    auto it = resources_.find(id);
    if (it == resources_.end()) return false;
    gone = std::move(it->second);
    resources_.erase(it);
    return true;
}

}  // namespace atrium
