#pragma once

// The program's end: threads that do work the program owes someone (a directive's run and its
// report) mark it, and the quit path waits for that work before exit handlers run. Once quitting
// has begun, a thread that would start new work is parked for good instead, so nothing it would
// touch can be destroyed under it.
//
// Threads and locks: one gate with one mutex and condition variable, held only to count work and
// to read or set the closing flag; no other lock is taken under it. The process-wide gate is never
// destroyed (parked threads wait on it while the process ends).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace ombrix::quit {

class Gate {
 public:
  // Counts one piece of work in progress. Once the gate is closing, never returns: the calling
  // thread is parked until the process ends.
  void enter();
  void leave();
  // No work starts from now on.
  void close();
  // Waits until the work in progress has left, at most `ceiling`. True when none is left.
  bool wait_idle(std::chrono::milliseconds ceiling);
  bool closing();
  std::size_t busy();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t busy_ = 0;
  bool closing_ = false;
};

// The process-wide gate.
Gate& gate();

// One piece of work on the process-wide gate, from construction to destruction.
class Work {
 public:
  Work() { gate().enter(); }
  ~Work() { gate().leave(); }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
};

}  // namespace ombrix::quit
