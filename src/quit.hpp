#pragma once

// The program's end: threads that do work the program owes someone (a directive's run and its
// report) mark it, and the quit path waits for that work before exit handlers run. Once quitting
// has begun, work that arrives is still counted but only reports that it cannot run; once the
// quit has done waiting, a thread that would start work is parked for good instead, so nothing it
// would touch can be destroyed under it.
//
// Threads and locks: one gate with one mutex and condition variable, held only to count work and
// to read or set the closing flag; no other lock is taken under it. The process-wide gate is never
// destroyed (parked threads wait on it while the process ends).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace ombrix::quit {

// Whether a piece of work may run, or may only report that the program is ending.
enum class Admit { Run, ReportOnly };

class Gate {
 public:
  // Counts one piece of work in progress. Run while the gate is open, ReportOnly while it is
  // closing. Once the quit has finished waiting, never returns: the calling thread is parked
  // until the process ends.
  Admit enter();
  void leave();
  // No work runs from now on.
  void close();
  // Waits until the work in progress has left and none came or went for `quiet` (work that was
  // already on its way, such as a directive the stream still holds, gets to report), at most
  // `ceiling` in all. True when none is left.
  bool wait_idle(std::chrono::milliseconds ceiling, std::chrono::milliseconds quiet = std::chrono::milliseconds(0));
  // The quit has done waiting: from now on entering parks the thread.
  void finish();
  bool closing();
  std::size_t busy();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t busy_ = 0;
  bool closing_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point last_change_{};
};

// The process-wide gate.
Gate& gate();

// One piece of work on the process-wide gate, from construction to destruction.
class Work {
 public:
  Work() : admit_(gate().enter()) {}
  ~Work() { gate().leave(); }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  // False once the program is quitting: the work only reports that it cannot run.
  bool runs() const { return admit_ == Admit::Run; }

 private:
  Admit admit_;
};

}  // namespace ombrix::quit
