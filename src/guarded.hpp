#pragma once

#include <mutex>
#include <utility>

namespace ombrix {

// A value and the lock that guards it. The statics that hold one are never destroyed
// (`static auto& x = *new Guarded<T>`): threads may still touch them at exit.
template <typename T>
struct Guarded {
  std::mutex lock;
  T value{};

  T get() {
    std::lock_guard g(lock);
    return value;
  }
  void set(T v) {
    std::lock_guard g(lock);
    value = std::move(v);
  }
};

}  // namespace ombrix
