#pragma once

// End-to-end tests: the real ombrix-desktop and ombrix-devservice as separate processes, under a
// private keyring, a private session bus with a stand-in notification service, and the test's
// virtual display. The program only ever talks to the origin it was built for, so the service
// takes the dev origin's port; end-to-end tests hold a lock on it (RESOURCE_LOCK) and wait while
// another process (another checkout's test run, a running scripts/run) holds the port.
//
// Add a check: a TEST_F(EndToEnd, ...) in a file of this folder (listed in CMakeLists.txt),
// driving the service through dev() and looking at the desktop through notifications().

#include "e2e/dev_client.hpp"
#include "support/notification_service.hpp"
#include "support/private_keyring.hpp"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::e2e {

// Every process that belongs to `root`'s run: its chain of parents reaches `root`, or it is in
// the session `root` leads (a process that left its parent stays there unless it made a session
// of its own). `root` itself is not included. With its command line.
std::map<pid_t, std::string> program_processes(pid_t root);

// A child process in a session (and so a process group) of its own, with standard output and
// error in a file.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::string& log_file);
  ~Process();  // stops it
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code once it has ended by itself (reaps it), or nothing while it runs.
  std::optional<int> exited();
  // SIGTERM to the group, SIGKILL to the group after `grace` or once it has ended; reaps it.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  // The last `lines` lines of its output.
  std::string tail(std::size_t lines = 40) const;

 private:
  bool ended() const;  // without reaping it
  void reap();

  pid_t pid_ = -1;
  std::string log_;
  std::optional<int> status_;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The command that starts the program (the dev build's by default), and a step between the
  // service's start and the program's.
  virtual std::vector<std::string> program_command() const;
  virtual void before_program() {}
  Process& program() { return *program_; }

  DevClient& dev() { return *client_; }
  testing::StandInNotifications& notifications() { return *notifications_; }
  const std::string& home() const { return keyring_->home(); }

 private:
  void start_service();

  std::unique_ptr<testing::PrivateKeyring> keyring_;
  std::unique_ptr<testing::StandInNotifications> notifications_;
  std::unique_ptr<Process> service_;
  std::unique_ptr<Process> program_;
  std::unique_ptr<DevClient> client_;
};

}  // namespace ombrix::e2e
