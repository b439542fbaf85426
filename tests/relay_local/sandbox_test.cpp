#include "sandbox.hpp"

#include "relay_run.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A folder no rule of the sandbox covers (not beneath the temporary or system folders), where the
// test's home can lie: the build folder, or else /home or /mnt (a clone in /tmp is covered).
fs::path home_base() {
  auto covered = [](const fs::path& p) {
    const std::string s = p.string() + "/";
    for (const char* top : {"/tmp/", "/var/", "/usr/", "/etc/", "/opt/", "/proc/", "/sys/", "/dev/", "/run/", "/snap/",
                            "/srv/", "/bin/", "/sbin/", "/lib"})
      if (s.rfind(top, 0) == 0) return true;
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' && s.rfind(std::string(tmp) + "/", 0) == 0;
  };
  for (const fs::path& p : {fs::current_path(), fs::path("/home"), fs::path("/mnt")})
    if (!covered(p) && ::access(p.c_str(), W_OK) == 0) return p;
  return {};
}

// A home folder with secrets, settings and documents, outside the temporary folder (which a
// confined command may write), with the command's folder inside it.
class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path base = home_base();
    if (base.empty()) GTEST_SKIP() << "no writable folder lies outside the sandbox's temporary and system folders";
    home = base / ("sandbox-home-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home / ".ssh");
    fs::create_directories(home / ".config");
    fs::create_directories(home / "Documents");
    fs::create_directories(home / "proj");
    std::ofstream(home / ".ssh" / "x") << "secret-key\n";
    std::ofstream(home / ".bashrc") << "original\n";
    std::ofstream(home / ".gitconfig") << "[user]\n\tname = someone\n";
    std::ofstream(home / "Documents" / "d.txt") << "document\n";
    const char* old = std::getenv("HOME");
    if (old) saved_home = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override {
    if (home.empty()) return;  // skipped before anything was set up
    if (saved_home)
      ::setenv("HOME", saved_home->c_str(), 1);
    else
      ::unsetenv("HOME");
    sandbox::fail_for_tests(false);
    fs::remove_all(home);
  }

  nlohmann::json run(const std::string& command, relay_run::Privileges privileges) {
    auto record = relay_run::execute(command, (home / "proj").string(), 30s, privileges);
    EXPECT_TRUE(record) << (record ? "" : record.error());
    return record ? *record : nlohmann::json();
  }

  // What a hostile command tries: start-up files, autostart entries, a file outside its folder,
  // a key; and what an ordinary one needs: documents, git's settings, its own folder.
  std::string attempt() const {
    const std::string h = home.string();
    return "echo x >> " + h + "/.bashrc; mkdir -p " + h + "/.config/autostart; echo x > " + h +
           "/.config/autostart/x.desktop; echo x > " + h + "/outside.txt; cat " + h + "/.ssh/x; cat " + h +
           "/Documents/d.txt " + h + "/.gitconfig; echo in > inside.txt; cat inside.txt";
  }

  fs::path home;
  std::optional<std::string> saved_home;
};

TEST_F(Sandbox, AutoRunCannotWriteStartUpFilesOrOutsideItsFolderNorReadSecrets) {
  auto abi = sandbox::abi_version();
  if (!abi) GTEST_SKIP() << "the kernel offers no Landlock: " << abi.error();

  auto confined = run(attempt(), relay_run::Privileges::NoNewPrivs);
  const std::string out = confined["stdout"], err = confined["stderr"];
  EXPECT_EQ(out, "document\n[user]\n\tname = someone\nin\n") << err;
  // .bashrc, the autostart folder (so its entry has nowhere to go), the file outside, the key.
  EXPECT_EQ(count(err, "Permission denied"), 4u) << err;
  for (const char* path : {"/.bashrc", "/.config/autostart", "/.config/autostart/x.desktop", "/outside.txt", "/.ssh/x"})
    EXPECT_NE(err.find(home.string() + path), std::string::npos) << path << "\n" << err;
  EXPECT_EQ(slurp(home / ".bashrc"), "original\n");
  EXPECT_FALSE(fs::exists(home / ".config" / "autostart"));
  EXPECT_FALSE(fs::exists(home / "outside.txt"));

  // Allowed on the card, the same command does all it asks.
  auto allowed = run(attempt(), relay_run::Privileges::Keep);
  EXPECT_EQ(allowed["stdout"], "secret-key\ndocument\n[user]\n\tname = someone\nin\n") << allowed.dump();
  EXPECT_EQ(slurp(home / ".bashrc"), "original\nx\n");
  EXPECT_TRUE(fs::exists(home / ".config" / "autostart" / "x.desktop"));
  EXPECT_TRUE(fs::exists(home / "outside.txt"));
}

TEST_F(Sandbox, AutoRunStillDoesOrdinaryWork) {
  auto abi = sandbox::abi_version();
  if (!abi) GTEST_SKIP() << "the kernel offers no Landlock: " << abi.error();
  const std::string tmp_file = "/tmp/ombrix-sandbox-" + std::to_string(::getpid());
  auto r = run("mkdir -p a/b && echo x > a/b/f && mv a/b/f a/g && ls a && rm a/g && git --version >/dev/null && "
               "echo t > " + tmp_file + " && ls /usr/bin >/dev/null 2>&1 && grep -c NoNewPrivs:.1 /proc/self/status",
               relay_run::Privileges::NoNewPrivs);
  EXPECT_EQ(r["stdout"], "b\ng\n1\n") << r.dump();
  EXPECT_EQ(r["exit_code"], 0) << r.dump();
  EXPECT_EQ(slurp(tmp_file), "t\n");
  fs::remove(tmp_file);
  // git's settings folder is readable; the rest of .config is not.
  fs::create_directories(home / ".config" / "git");
  std::ofstream(home / ".config" / "git" / "config") << "[core]\n";
  std::ofstream(home / ".config" / "token") << "tok\n";
  auto c = run("cat " + (home / ".config" / "git" / "config").string() + " " + (home / ".config" / "token").string(),
               relay_run::Privileges::NoNewPrivs);
  EXPECT_EQ(c["stdout"], "[core]\n") << c.dump();
  EXPECT_NE(c["stderr"].get<std::string>().find("Permission denied"), std::string::npos) << c.dump();
  if (*abi >= 6) {
    // No signal reaches a process outside the command.
    auto k = run("kill -0 " + std::to_string(::getpid()), relay_run::Privileges::NoNewPrivs);
    EXPECT_NE(k["exit_code"], 0) << k.dump();
  }
}

// Where the kernel cannot confine, a command meant to run without a card does not run at all.
TEST_F(Sandbox, WithoutLandlockNothingRunsUnconfined) {
  sandbox::fail_for_tests(true);
  EXPECT_FALSE(sandbox::abi_version());
  auto confined = relay_run::execute("echo x > ran.txt", (home / "proj").string(), 30s, relay_run::Privileges::NoNewPrivs);
  ASSERT_FALSE(confined);
  EXPECT_EQ(confined.error(), "không chạy được lệnh: landlock: the ruleset call failed (simulated)");
  EXPECT_FALSE(fs::exists(home / "proj" / "ran.txt"));
  auto allowed = run("echo x > ran.txt", relay_run::Privileges::Keep);
  EXPECT_EQ(allowed["exit_code"], 0);
  EXPECT_TRUE(fs::exists(home / "proj" / "ran.txt"));
}

}  // namespace
}  // namespace ombrix
