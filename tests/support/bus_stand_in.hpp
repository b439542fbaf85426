#pragma once

// What the stand-ins of desktop services on the session bus share: a thread of their own that
// owns a well-known name and serves one object under it, and a record of what they were sent
// that tests read and wait on.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GDBusInterfaceVTable GDBusInterfaceVTable;

namespace ombrix::testing {

// Entries added on the bus thread, read and awaited from the test's threads.
template <typename T>
struct BusRecord {
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::vector<T> entries;

  void add(T entry) {
    {
      std::lock_guard g(mutex);
      entries.push_back(std::move(entry));
    }
    cv.notify_all();
  }
  std::vector<T> snapshot() const {
    std::lock_guard g(mutex);
    return entries;
  }
  // Waits until `done(entries)` holds or `deadline` passes; whether it held.
  template <typename Clock, typename Duration, typename Done>
  bool wait_until(std::chrono::time_point<Clock, Duration> deadline, Done done) const {
    std::unique_lock lock(mutex);
    return cv.wait_until(lock, deadline, [&] { return done(entries); });
  }
};

// Serves one object on the session bus from its own thread, once it owns `name`. The vtable's
// handlers run on that thread with `data`, which must outlive this object.
class BusStandIn {
 public:
  struct Service {
    const char* name;           // the well-known name to own
    const char* path;           // the object's path
    const char* introspection;  // XML of the object's one interface
    const GDBusInterfaceVTable* vtable;
    void* data;
  };
  // Queues for the name behind another owner for up to `queue_for`; zero asks only once, without
  // queueing. Throws std::runtime_error(`taken`) when the name is not owned by then.
  BusStandIn(const Service& service, std::chrono::milliseconds queue_for, const std::string& taken);
  ~BusStandIn();
  BusStandIn(const BusStandIn&) = delete;
  BusStandIn& operator=(const BusStandIn&) = delete;

 private:
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace ombrix::testing
