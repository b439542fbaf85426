#include "gtk_updater_restart.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ombrix::platform {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The launch helper exits with 4 when it became the first instance, 0 when it handed its
// launch to a running one.
int launch_helper(const std::string& app_id) {
  std::string cmd = std::string("'") + OMBRIX_LAUNCH_HELPER + "' " + app_id + " >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class UpdaterRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ombrix-restart-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    tmp = pattern;
    app_id = "com.ombrix.restarttest.p" + std::to_string(::getpid());
  }
  void TearDown() override { fs::remove_all(tmp); }

  fs::path tmp;
  std::string app_id;
};

TEST_F(UpdaterRestartTest, TheStartedProgramBecomesTheFirstInstanceAndThisOneQuits) {
  // The "installed program": tries to become the first instance and records how it went.
  const fs::path program = tmp / "ombrix-desktop";
  {
    std::ofstream s(program);
    s << "#!/bin/sh\n'" << OMBRIX_LAUNCH_HELPER << "' " << app_id << " >/dev/null 2>&1\necho $? > '"
      << (tmp / "result").string() << ".part'\nmv '" << (tmp / "result").string() << ".part' '"
      << (tmp / "result").string() << "'\n";
  }
  fs::permissions(program, fs::perms(0755));

  GtkApp::Options options;
  options.app_id = app_id;
  options.app_name = "OmbrixPA";
  options.args = {"ombrix-desktop"};
  options.data_dir = (tmp / "data").string();
  options.config_dir = (tmp / "config").string();
  auto app = GtkApp::create(options);
  Status failed_restart, restart;
  int while_running = -1;
  std::thread worker;
  const int status = app->run({.setup = [&] {
    worker = std::thread([&] {
      GtkUpdaterRestart service(app);
      // A program that cannot start: the name stays with this process, which goes on.
      failed_restart = service.restart((tmp / "missing").string());
      while_running = launch_helper(app_id);
      restart = service.restart(program.string());
    });
  }});
  worker.join();
  EXPECT_EQ(status, 0);
  ASSERT_FALSE(failed_restart);
  EXPECT_NE(failed_restart.error().find("missing"), std::string::npos) << failed_restart.error();
  EXPECT_EQ(while_running, 0);  // handed over to this instance
  ASSERT_TRUE(restart) << restart.error();

  for (int i = 0; i < 600 && !fs::exists(tmp / "result"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(read_file(tmp / "result"), "4\n");
}

TEST(UpdaterRestartService, IsRefusedOnTheMainThread) {
  GtkApp::Options options;
  options.app_id = "com.ombrix.restarttest.main";
  auto app = GtkApp::create(options);
  EXPECT_FALSE(GtkUpdaterRestart(app).restart("/bin/true"));
}

}  // namespace
}  // namespace ombrix::platform
