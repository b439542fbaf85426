#include "updater_restart.hpp"

namespace ombrix::platform {
namespace {

std::mutex& service_mutex() {
  static auto& m = *new std::mutex;
  return m;
}
std::shared_ptr<UpdaterRestart>& service_slot() {
  static auto& s = *new std::shared_ptr<UpdaterRestart>;
  return s;
}

}  // namespace

std::shared_ptr<UpdaterRestart> updater_restart() {
  std::lock_guard g(service_mutex());
  return service_slot();
}

void set_updater_restart(std::shared_ptr<UpdaterRestart> service) {
  std::lock_guard g(service_mutex());
  service_slot() = std::move(service);
}

Status FakeUpdaterRestart::restart(const std::string& program) {
  std::lock_guard g(mutex_);
  if (!error_.empty()) return Error{error_};
  restarted_.push_back(program);
  return {};
}

void FakeUpdaterRestart::fail(std::string error) {
  std::lock_guard g(mutex_);
  error_ = std::move(error);
}

std::vector<std::string> FakeUpdaterRestart::restarted() const {
  std::lock_guard g(mutex_);
  return restarted_;
}

}  // namespace ombrix::platform
