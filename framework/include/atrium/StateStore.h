// Managed states: one value per type, alive as long as the application. Any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "atrium/TypeName.h"

namespace atrium {

class StateStore {
  public:
    // Places value under its type. When the type is present, keeps the stored value, drops
    // the new one and answers false.
    template <typename T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard guard(mutex_);
        return states_.emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    // The stored value of type T, or null when none is managed.
    template <typename T>
    [[nodiscard]] std::shared_ptr<T> try_get() const {
        std::lock_guard guard(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

    template <typename T>
    static std::string already_managed_text() {
        return "state for type '" + std::string(type_name<T>()) + "' is already being managed";
    }

  private:
    mutable std::mutex mutex_;  // guards states_
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace atrium
