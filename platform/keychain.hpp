#pragma once

#include "result.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::platform {

// Generic-password items addressed by a service name and an account name.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // The item's value; nothing (not an error) when the item does not exist.
  virtual Result<std::optional<std::string>> get(std::string_view service, std::string_view account) = 0;
  virtual Status set(std::string_view service, std::string_view account, std::string_view value) = 0;
  // Deleting an item that does not exist succeeds.
  virtual Status remove(std::string_view service, std::string_view account) = 0;
  // A count that moves whenever an item may have changed, by this program or outside it (the
  // keyring manager, another copy of the program). Take it before a read: while it has not
  // moved, what was read still holds. Nothing when the keychain cannot tell: read every time.
  virtual std::optional<std::uint64_t> change_count() { return std::nullopt; }
};

// The keychain that the program's settings use. The shell installs the system keychain at
// start-up; tests install an in-memory one. Never null after the first install.
std::shared_ptr<Keychain> keychain();
void set_keychain(std::shared_ptr<Keychain> keychain);

// In-memory keychain for tests. Failures can be switched on to exercise error paths.
class MemoryKeychain : public Keychain {
 public:
  Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
  Status set(std::string_view service, std::string_view account, std::string_view value) override;
  Status remove(std::string_view service, std::string_view account) override;
  // Moves with every set and remove.
  std::optional<std::uint64_t> change_count() override;

  void fail_reads(bool on);
  void fail_writes(bool on);
  // Every item as "service/account" -> value.
  std::map<std::string, std::string> items() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> items_;
  bool fail_reads_ = false;
  bool fail_writes_ = false;
  std::uint64_t changes_ = 0;
};

}  // namespace ombrix::platform
