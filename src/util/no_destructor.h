#pragma once

// A value that is built in place and never destroyed, for objects that threads still running
// at process exit may use: static destructors never pull them away from under those threads.

#include <utility>

namespace lirra {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) : value_(std::forward<Args>(args)...) {}
  ~NoDestructor() {}  // the value is left alone on purpose
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& get() { return value_; }

 private:
  union {
    T value_;
  };
};

}  // namespace lirra
