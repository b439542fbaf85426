// The installed program when a part of it is missing or cannot be loaded: a broken install says so
// in its dialog and requests nothing from the service; a status item whose library cannot be
// loaded costs only the item.
#include "e2e/desktop.hpp"
#include "e2e/e2e_fixture.hpp"
#include "lib.hpp"
#include "support/command_output.hpp"

#include <fstream>
#include <sstream>
#include <thread>

namespace ombrix::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The windows titled "OmbrixPA" that belong to `pid`.
std::vector<std::string> own_windows(pid_t pid) {
  std::vector<std::string> mine;
  for (const std::string& id : windows_titled("OmbrixPA"))
    if (testing::command_output("xdotool getwindowpid " + id + " 2>/dev/null") == std::to_string(pid))
      mine.push_back(id);
  return mine;
}

std::string installed_log(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class InstalledProgram : public EndToEnd {
 protected:
  std::vector<std::string> program_command() const override { return {(prefix() / "bin/ombrix-desktop").string()}; }
  fs::path prefix() const { return fs::path(home()) / "install root"; }
  fs::path folder() const { return prefix() / "lib/ombrix-desktop"; }
};

// What breaks the install: a file of its folder removed, or replaced by one the loader refuses.
struct Breakage {
  const char* name;
  const char* file;
  bool remove;
};
void PrintTo(const Breakage& b, std::ostream* os) { *os << b.name; }

class BrokenInstall : public InstalledProgram, public ::testing::WithParamInterface<Breakage> {
 protected:
  void before_program() override {
    install_dev_build(prefix(), home() + "/install.log");
    if (HasFatalFailure()) return;
    const fs::path file = folder() / GetParam().file;
    ASSERT_TRUE(fs::exists(file)) << file;
    fs::remove(file);
    if (!GetParam().remove) std::ofstream(file) << "not a library\n";
  }
};

TEST_P(BrokenInstall, ShowsItsDialogEndsWithOneAndRequestsNothing) {
  // The dialog's button, pressed as a user would on each of the program's windows, until it ends.
  std::optional<int> status;
  bool dialog = false;
  for (auto until = std::chrono::steady_clock::now() + 90s; !status && std::chrono::steady_clock::now() < until;) {
    const auto windows = own_windows(program().pid());
    // The main window and the dialog share the title; the dialog is the second window.
    if (windows.size() >= 2) dialog = true;
    for (const std::string& id : windows)
      (void)std::system(("xdotool windowfocus --sync " + id + " key Return 2>/dev/null").c_str());
    std::this_thread::sleep_for(500ms);
    status = program().exited();
  }
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_TRUE(dialog) << "no dialog showed";
  EXPECT_EQ(*status, kBrokenInstallStatus);
  // Neither the page nor the program asked the service for anything.
  auto asked = dev().wait_for_request([](const Seen& r) { return !r.path.starts_with("/dev/"); }, 0ms);
  EXPECT_FALSE(asked) << "the service was asked for " << asked->path;
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, BrokenInstall,
                         ::testing::Values(Breakage{"NetworkLibraryMissing", "libombrix-net.so", true},
                                           Breakage{"GuardUnloadable", "webext/libombrix-webext.so", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The status item's library is found but refused by the loader: the program says so once and
// runs on, its window up and its relay enrolled and streaming.
class StatusItemUnloadable : public InstalledProgram {
 protected:
  void before_program() override {
    install_dev_build(prefix(), home() + "/install.log");
    if (HasFatalFailure()) return;
    fs::create_directories(broken_dir());
    std::ofstream(broken_dir() / OMBRIX_INDICATOR_SONAME) << "not a library\n";
  }
  std::vector<std::string> program_command() const override {
    return {"/usr/bin/env", "LD_LIBRARY_PATH=" + broken_dir().string(), (prefix() / "bin/ombrix-desktop").string()};
  }
  fs::path broken_dir() const { return fs::path(home()) / "broken-libs"; }
};

TEST_F(StatusItemUnloadable, TheProgramRunsOnWithItsWindowAndRelay) {
  auto device = dev().wait_for_device(90s);
  ASSERT_TRUE(device) << "the device did not enrol";
  auto stream = dev().wait_for_request(
      [](const Seen& r) { return r.path.find("stream") != std::string::npos; }, 90s);
  EXPECT_TRUE(stream) << "the relay never opened its stream";
  EXPECT_FALSE(own_windows(program().pid()).empty()) << "the main window is gone";
  EXPECT_FALSE(program().exited()) << "the program ended";
  const std::string log = installed_log(home() + "/program.log");
  EXPECT_NE(log.find("tray: running without the status item: cannot load " OMBRIX_INDICATOR_SONAME), std::string::npos)
      << log;
}

}  // namespace
}  // namespace ombrix::e2e
