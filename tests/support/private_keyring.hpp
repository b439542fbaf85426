#pragma once

#include <string>

#include <sys/types.h>

namespace ombrix::testing {

// A Secret Service of the test's own: a private D-Bus session bus and a gnome-keyring daemon
// whose login keyring is created and unlocked with a throwaway password, under a temporary HOME
// and XDG folders. Construct it before anything in the process talks to D-Bus: it points the
// process's session bus address and HOME at its own.
class PrivateKeyring {
 public:
  PrivateKeyring();
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  const std::string& home() const { return home_; }

 private:
  std::string home_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

}  // namespace ombrix::testing
