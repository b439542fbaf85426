#pragma once

#include "result.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ombrix::platform {

// Restarting into an installed update: gives up the single-instance name (so that the new
// process becomes the first instance rather than handing its launch back to this one), starts
// the program detached and ends this process. Callable from any thread but the main thread.
class UpdaterRestart {
 public:
  virtual ~UpdaterRestart() = default;
  // Returns only when the restart failed; this process then keeps (or takes back) the name and
  // goes on running.
  virtual Status restart(const std::string& program) = 0;
};

// The restart service that the updater uses; the shell installs the desktop one at start-up.
// Null until then.
std::shared_ptr<UpdaterRestart> updater_restart();
void set_updater_restart(std::shared_ptr<UpdaterRestart> service);

// For tests: records each restart and fails when told to.
class FakeUpdaterRestart : public UpdaterRestart {
 public:
  Status restart(const std::string& program) override;
  void fail(std::string error);
  std::vector<std::string> restarted() const;

 private:
  mutable std::mutex mutex_;
  std::string error_;
  std::vector<std::string> restarted_;
};

}  // namespace ombrix::platform
