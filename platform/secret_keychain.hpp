#pragma once

#include "keychain.hpp"

#include <string>

namespace ombrix::platform {

// The desktop's Secret Service (gnome-keyring, KWallet) through libsecret. Items use a schema
// named by the application identifier with the attributes "service" and "account", and are
// stored in the default collection. Callable from any thread: libsecret's synchronous calls run
// on a private main context.
//
// Threads: change_count() watches the session bus with a message filter that runs on GDBus's own
// worker thread and only bumps an atomic count; the filter and its match rule are set up once per
// process and never removed.
class SecretKeychain : public Keychain {
 public:
  // schema_name: the application identifier.
  explicit SecretKeychain(std::string schema_name);

  Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
  Status set(std::string_view service, std::string_view account, std::string_view value) override;
  Status remove(std::string_view service, std::string_view account) override;
  // Counts the Secret Service's item and collection signals (created, changed, deleted), seen
  // on the session bus as they arrive. Nothing when the bus cannot be watched or has closed.
  std::optional<std::uint64_t> change_count() override;

 private:
  std::string schema_name_;
};

}  // namespace ombrix::platform
