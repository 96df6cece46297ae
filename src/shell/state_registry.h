#pragma once

// Process-wide state that the application holds for its whole life, looked up by its type. A
// state may be asked for before it has been registered; the caller then gets nothing.

#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace lirra::shell {

class StateRegistry {
 public:
  // Registers `state` under its type; a second registration of one type keeps the first.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
  }

  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    const auto found = states_.find(std::type_index(typeid(T)));
    if (found == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(found->second);
  }

  // The registered state, registering `make()` first when there is none. `make` runs outside the
  // lock, so it may use the registry; when two calls race, the first registration wins and both
  // get it (the other one's state is dropped unused).
  template <class T, class Make>
  std::shared_ptr<T> get_or_manage(Make make) {
    if (auto existing = try_get<T>()) return existing;
    manage<T>(make());
    return try_get<T>();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::any> states_;
};

}  // namespace lirra::shell
