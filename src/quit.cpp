#include "quit.hpp"

namespace ombrix::quit {

void Gate::enter() {
  std::unique_lock lock(mutex_);
  if (closing_) {
    // Parked: the process is ending and this thread must not start anything.
    for (;;) changed_.wait(lock);
  }
  ++busy_;
}

void Gate::leave() {
  std::lock_guard lock(mutex_);
  if (busy_ > 0) --busy_;
  changed_.notify_all();
}

void Gate::close() {
  std::lock_guard lock(mutex_);
  closing_ = true;
}

bool Gate::wait_idle(std::chrono::milliseconds ceiling) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, ceiling, [this] { return busy_ == 0; });
}

bool Gate::closing() {
  std::lock_guard lock(mutex_);
  return closing_;
}

std::size_t Gate::busy() {
  std::lock_guard lock(mutex_);
  return busy_;
}

Gate& gate() {
  static auto* g = new Gate;
  return *g;
}

}  // namespace ombrix::quit
