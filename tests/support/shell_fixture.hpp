#pragma once

// Real windows under the virtual display: the program's shell runs its event loop on the main
// thread while the test body runs on a worker thread, as in the program.

#include "app_context.hpp"
#include "gtk_app.hpp"
#include "result.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ombrix::testing {

class ShellFixture : public ::testing::Test {
 protected:
  // A fresh folder for configuration, data and home, a memory keychain, an application id of
  // this process, and a service origin where nothing listens (a test service replaces it).
  void SetUp() override;
  void TearDown() override;

  // Starts the program's shell with `args` and runs `body` on a worker thread once setup ran;
  // `before_setup` runs on the handle after the shell is installed, before the loop starts.
  void run_shell(std::vector<std::string> args, const std::function<void()>& body,
                 const std::function<void(const platform::AppHandle&)>& before_setup = {});

  // The options run_shell starts the application with: the fixture's folders and id, the build's
  // web process extension.
  platform::GtkApp::Options shell_options(std::vector<std::string> args) const;

  // The handle the shell is given; a test may put a stand-in between the shell and `app_`.
  virtual platform::AppHandle shell_handle() { return app_; }

  template <typename T>
  T on_main(std::function<T()> fn) {
    T out{};
    app_->post_and_wait([&] { out = fn(); });
    return out;
  }

  // Polls `condition` on the main thread until it holds or `limit` passes.
  bool wait_until(const std::function<bool()>& condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Runs an async function body in the window's page; its JSON result or the script's error.
  Result<nlohmann::json> eval(const std::string& label, const std::string& body,
                              std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Runs `script` in the window's page until it returns true, at most `attempts` times.
  bool wait_for_script(const std::string& label, const std::string& script, std::chrono::milliseconds limit);

  // How long a page may take to load: generous, because browser engine processes start slowly on
  // a loaded machine; a test that passes never waits for it.
  static constexpr std::chrono::milliseconds kPageLoadLimit = std::chrono::seconds(60);

  std::string root_;
  std::string app_id_;
  // A looser content-security policy for the local pages, for a test that must embed a frame
  // in one; empty keeps the program's.
  std::string local_page_csp_;
  config::AppContext context_ = config::build_context(config::EmbeddedPages::builtin());
  std::shared_ptr<platform::GtkApp> app_;
};

}  // namespace ombrix::testing
