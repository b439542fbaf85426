// The files the platform layer keeps for the desktop: the autostart entry and the window state.
#include "desktop_files.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ombrix::platform {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ombrix-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

using Autostart = TempDir;

TEST_F(Autostart, EnablingWritesAnEntryThatStartsTheProgramWithTheFlag) {
  XdgAutostart a("com.ombrix.desktop", "OmbrixPA", "/opt/Ombrix PA/ombrix-desktop", dir_ + "/autostart");
  EXPECT_EQ(a.is_enabled().value(), false);
  ASSERT_TRUE(a.enable());
  EXPECT_EQ(a.entry_path(), dir_ + "/autostart/com.ombrix.desktop.desktop");
  EXPECT_EQ(a.is_enabled().value(), true);

  GKeyFile* kf = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(kf, a.entry_path().c_str(), G_KEY_FILE_NONE, nullptr));
  char* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
  char* type = g_key_file_get_string(kf, "Desktop Entry", "Type", nullptr);
  EXPECT_STREQ(exec, "\"/opt/Ombrix PA/ombrix-desktop\" --autostart");
  EXPECT_STREQ(type, "Application");
  g_free(exec);
  g_free(type);
  g_key_file_free(kf);
  // Parsed back as a desktop launcher would, the command is the program and the one flag.
  gint argc = 0;
  gchar** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv("\"/opt/Ombrix PA/ombrix-desktop\" --autostart", &argc, &argv, nullptr));
  EXPECT_EQ(argc, 2);
  g_strfreev(argv);
}

TEST_F(Autostart, AnEntrySwitchedOffByTheUserReadsAsOff) {
  XdgAutostart a("com.ombrix.desktop", "OmbrixPA", "/usr/bin/ombrix-desktop", dir_);
  const std::pair<const char*, bool> cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\nType=Application\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nType=Application\nExec=x\n", true},
  };
  for (const auto& [text, on] : cases) {
    std::ofstream(a.entry_path()) << text;
    EXPECT_EQ(a.is_enabled().value(), on) << text;
  }
  std::ofstream(a.entry_path()) << "not a key file";
  auto broken = a.is_enabled();
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().find(a.entry_path()), std::string::npos);
}

TEST_F(Autostart, ExecQuotingKeepsSpecialCharactersLiteral) {
  EXPECT_EQ(desktop_exec_quote("/a b/c"), "\"/a b/c\"");
  EXPECT_EQ(desktop_exec_quote("/x/$HOME`id`\"q\"\\"), "\"/x/\\$HOME\\`id\\`\\\"q\\\"\\\\\"");
  EXPECT_EQ(desktop_exec_quote("/x/100%"), "\"/x/100%%\"");
}

using WindowStates = TempDir;

TEST_F(WindowStates, SavedPerLabelAndReadBack) {
  WindowStateFile file(dir_ + "/cfg/window-state.json");
  EXPECT_FALSE(file.load("main"));
  ASSERT_TRUE(file.save("main", {10, 20, 1100, 760, false}));
  ASSERT_TRUE(file.save("other", {1, 2, 300, 400, true}));
  ASSERT_TRUE(file.save("main", {-5, 30, 900, 700, true}));
  EXPECT_EQ(file.load("main"), (WindowState{-5, 30, 900, 700, true}));
  EXPECT_EQ(file.load("other"), (WindowState{1, 2, 300, 400, true}));
  struct stat st{};
  ASSERT_EQ(stat((dir_ + "/cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(WindowStates, UnusableFilesAreIgnoredAndReplaced) {
  WindowStateFile file(dir_ + "/window-state.json");
  const char* bad[] = {
      "garbage",
      "[]",
      R"({"main": {"x": 1, "y": 2, "width": 0, "height": 10}})",
      R"({"main": {"x": 1, "y": 2, "width": "wide", "height": 10}})",
      R"({"main": {"x": 1, "y": 2, "width": 10000000, "height": 10}})",
  };
  for (const char* text : bad) {
    std::ofstream(file.path()) << text;
    EXPECT_FALSE(file.load("main")) << text;
  }
  ASSERT_TRUE(file.save("main", {0, 0, 800, 600, false}));
  EXPECT_EQ(file.load("main"), (WindowState{0, 0, 800, 600, false}));
}

}  // namespace
}  // namespace ombrix::platform
