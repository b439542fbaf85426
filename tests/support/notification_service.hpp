#pragma once

// A stand-in of the desktop's notification service on the session bus: owns
// org.freedesktop.Notifications on its own thread and records every notification it is sent.
// Construct it after the bus the test uses is in place (PrivateKeyring sets one up).

#include "support/bus_stand_in.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ombrix::testing {

class StandInNotifications {
 public:
  // Throws when the name cannot be owned (another notification service answers on the bus).
  StandInNotifications();
  StandInNotifications(const StandInNotifications&) = delete;
  StandInNotifications& operator=(const StandInNotifications&) = delete;

  // Summary and body of every notification shown so far, as sent.
  std::vector<std::pair<std::string, std::string>> shown() const;
  // Waits up to `limit` until at least `count` notifications were shown.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) const;
  // Waits up to `limit` until this summary and body were shown (among others).
  bool wait_for(const std::pair<std::string, std::string>& notification, std::chrono::milliseconds limit) const;

  // Whether the service announces that it reads markup in bodies (it does at first).
  void set_body_markup(bool on) { state_->body_markup = on; }

  using State = BusRecord<std::pair<std::string, std::string>>;
  struct Service {
    State shown;
    std::atomic<bool> body_markup{true};
  };

 private:
  std::shared_ptr<Service> state_ = std::make_shared<Service>();
  BusStandIn bus_;  // after state_: its thread ends before the record goes
};

}  // namespace ombrix::testing
