#pragma once

#include "keychain.hpp"

#include <string>

namespace ombrix::platform {

// The desktop's Secret Service (gnome-keyring, KWallet) through libsecret. Items use a schema
// named by the application identifier with the attributes "service" and "account", and are
// stored in the default collection. Callable from any thread: libsecret's synchronous calls run
// on a private main context.
class SecretKeychain : public Keychain {
 public:
  // schema_name: the application identifier.
  explicit SecretKeychain(std::string schema_name);

  Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
  Status set(std::string_view service, std::string_view account, std::string_view value) override;
  Status remove(std::string_view service, std::string_view account) override;

 private:
  std::string schema_name_;
};

}  // namespace ombrix::platform
