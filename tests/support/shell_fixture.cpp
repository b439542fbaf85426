#include "support/shell_fixture.hpp"

#include "keychain.hpp"
#include "lib.hpp"
#include "settings.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

namespace ombrix::testing {

using namespace std::chrono_literals;

void ShellFixture::SetUp() {
  char pattern[] = "/tmp/ombrix-shell-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  root_ = pattern;
  ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
  // Setup seeds the workspace folder in the home folder (no documents folder is configured).
  ::setenv("HOME", (root_ + "/home").c_str(), 1);
  platform::set_keychain(std::make_shared<platform::MemoryKeychain>());
  // Nothing listens there: the dashboard fails to load at once.
  settings::override_service_for_tests({"https://127.0.0.1:9", ""});
  app_id_ = "com.ombrix.desktop.test" + std::to_string(::getpid());
}

void ShellFixture::TearDown() {
  app_.reset();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

platform::GtkApp::Options ShellFixture::shell_options(std::vector<std::string> args) const {
  platform::GtkApp::Options options;
  options.app_id = app_id_;
  options.app_name = "OmbrixPA";
  options.args = std::move(args);
  options.local_schemes = {"ombrixapp", "ombrixconsent", "ombrixzalo"};
  options.autostart_dir = root_ + "/autostart";
  options.web_extension_dir = OMBRIX_WEB_EXTENSION_DIR;
  options.local_page_csp = local_page_csp_;
  return options;
}

void ShellFixture::run_shell(std::vector<std::string> args, const std::function<void()>& body,
                             const std::function<void(const platform::AppHandle&)>& before_setup) {
  app_ = platform::GtkApp::create(shell_options(std::move(args)));
  platform::AppHandle handle = shell_handle();
  install_shell(handle, context_);
  if (before_setup) before_setup(handle);
  std::thread worker;
  const int status = app_->run(shell_launch(handle, context_, [&] {
    worker = std::thread([&] {
      try {
        body();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "test body threw: " << e.what();
      }
      app_->quit(0);
    });
  }));
  if (worker.joinable()) worker.join();
  EXPECT_EQ(status, 0);
}

bool ShellFixture::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (on_main<bool>(condition)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

Result<nlohmann::json> ShellFixture::eval(const std::string& label, const std::string& body,
                                          std::chrono::milliseconds limit) {
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  app_->post([this, label, body, promise] {
    app_->run_script(label, body, [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
  });
  if (future.wait_for(limit) != std::future_status::ready) return Error{"script timed out"};
  auto r = future.get();
  if (!r) return Error{r.error()};
  return nlohmann::json::parse(r.value());
}

bool ShellFixture::wait_for_script(const std::string& label, const std::string& script,
                                   std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    auto r = eval(label, script);
    if (r && r.value() == true) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace ombrix::testing
