// The shared states, kept one per type for the life of the process.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace mirtel {

class StateStore {
 public:
  // Keeps value for its type. When a value of that type is already kept, the new one is
  // destroyed and the first one stays. Answers whether the value was kept.
  template <class T>
  bool manage(std::unique_ptr<T> value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)), nullptr);
    if (!inserted) return false;
    it->second = std::shared_ptr<void>(value.release(), [](void* p) { delete static_cast<T*>(p); });
    return true;
  }

  // The kept value of type T, or nullptr.
  template <class T>
  T* get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace mirtel
