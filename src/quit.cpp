#include "quit.hpp"

namespace ombrix::quit {

Admit Gate::enter() {
  std::unique_lock lock(mutex_);
  if (finished_) {
    // Parked: the process is ending and this thread must not start anything.
    for (;;) changed_.wait(lock);
  }
  ++busy_;
  last_change_ = std::chrono::steady_clock::now();
  changed_.notify_all();
  return closing_ ? Admit::ReportOnly : Admit::Run;
}

void Gate::leave() {
  std::lock_guard lock(mutex_);
  if (busy_ > 0) --busy_;
  last_change_ = std::chrono::steady_clock::now();
  changed_.notify_all();
}

void Gate::close() {
  std::lock_guard lock(mutex_);
  closing_ = true;
  last_change_ = std::chrono::steady_clock::now();
}

bool Gate::wait_idle(std::chrono::milliseconds ceiling, std::chrono::milliseconds quiet) {
  const auto end = std::chrono::steady_clock::now() + ceiling;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (busy_ == 0) {
      const auto settled = last_change_ + quiet;
      if (std::chrono::steady_clock::now() >= settled) return true;
      if (changed_.wait_until(lock, std::min(settled, end)) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= end)
        return busy_ == 0;
      continue;
    }
    if (!changed_.wait_until(lock, end, [this] { return busy_ == 0; })) return false;
  }
}

void Gate::finish() {
  std::lock_guard lock(mutex_);
  closing_ = true;
  finished_ = true;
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
