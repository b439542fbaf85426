// A remembered-grant decision as the relay makes it (grants::is_granted against the desktop's
// keyring: a private gnome-keyring here), against the bare libsecret lookup of the same item that
// reading the keyring afresh for every decision would cost, alternated. Reading afresh is the
// simpler way to follow changes made outside the program; it is worth it only when the bare
// lookup stays under a millisecond. The program instead keeps what it read until the keyring
// signals a change.

#include "grants.hpp"
#include "keychain.hpp"
#include "ombrix/build_settings.hpp"
#include "secret_keychain.hpp"
#include "support/private_keyring.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../common/timing.hpp"

namespace {

using ombrix::bench::median;

using namespace ombrix;
using Clock = std::chrono::steady_clock;

}  // namespace

int main() {
  constexpr int kWarm = 20, kRuns = 400;
  testing::PrivateKeyring keyring;
  platform::set_keychain(std::make_shared<platform::SecretKeychain>(std::string(build::app_id)));
  // A few grants of the usual kinds; the one decided on is the last.
  std::vector<grants::StoredGrant> list;
  for (int i = 0; i < 6; ++i)
    list.push_back({"read_local_folder", "/home/u/folder" + std::to_string(i), grants::Sensitivity::ReadOnly, {}, "đọc", 1, {}});
  list.push_back({"run_local_command", "/home/u/work", grants::Sensitivity::Execute, "make test", "chạy lệnh", 1, {}});
  grants::save(list);

  // The bare side: libsecret's own lookup with the program's schema name and attributes.
  const SecretSchema schema = {build::app_id.data(),
                               SECRET_SCHEMA_NONE,
                               {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  const std::string service(build::keychain_service);
  std::vector<double> bare, program;
  int wrong = 0;
  for (int i = 0; i < kWarm + kRuns; ++i) {
    double b = 0, p = 0;
    auto run_bare = [&] {
      auto start = Clock::now();
      GError* error = nullptr;
      gchar* value = secret_password_lookup_sync(&schema, nullptr, &error, "service", service.c_str(), "account",
                                                 grants::kKeychainItem, nullptr);
      b = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      if (value == nullptr) ++wrong;
      secret_password_free(value);
      g_clear_error(&error);
    };
    auto run_program = [&] {
      auto start = Clock::now();
      bool granted = grants::is_granted("run_local_command", "/home/u/work", grants::Sensitivity::Execute, "make test");
      p = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      if (!granted) ++wrong;
    };
    if (i % 2 == 0) {
      run_bare();
      run_program();
    } else {
      run_program();
      run_bare();
    }
    if (i < kWarm) continue;
    bare.push_back(b);
    program.push_back(p);
  }
  const double b = median(bare), p = median(program);
  std::printf("bare libsecret lookup of the grant list:    %8.1f us (median of %d)\n", b, kRuns);
  std::printf("grant decision (program, keyring unchanged): %8.1f us\n", p);
  std::printf("ratio decision / bare lookup: %.3f (goal: at most 1)\n", p / b);
  std::printf("reading afresh per decision would add %.2f ms per directive (under 1 ms: %s)\n", b / 1000.0,
              b < 1000.0 ? "yes" : "no");
  if (wrong > 0) std::printf("lookups or decisions that failed: %d\n", wrong);
  return wrong == 0 ? 0 : 1;
}
