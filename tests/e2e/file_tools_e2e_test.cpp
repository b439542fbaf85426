// The file tools through the real program: a note written into the workspace and its folder read
// back under the workspace's own grant, the note sent to the service under a remembered grant
// (the service keeps it and shows its SHA-256), and a file placed by the user in the real save
// panel.
#include "e2e/e2e_fixture.hpp"

#include "grants.hpp"
#include "keychain.hpp"
#include "ombrix/build_settings.hpp"
#include "support/sha256_hex.hpp"
#include "secret_keychain.hpp"
#include "workspace.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ombrix::e2e {
namespace {

using nlohmann::json;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

using ombrix::testing::sha256_hex;

// The program on a display of its own: the save panel is answered by typing, and keystrokes go
// to whichever window has the focus, which a test running beside this one could take.
class FileToolsEndToEnd : public EndToEnd {
 protected:
  void SetUp() override {
    const char* old = std::getenv("DISPLAY");
    if (old) old_display_ = old;
    char pattern[] = "/tmp/ombrix-e2e-xvfb-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    xvfb_dir_ = pattern;
    const std::string log = xvfb_dir_ + "/xvfb.log";
    xvfb_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
        log);
    // Xvfb writes the number of the display it took as a line of its own.
    std::string display;
    for (int i = 0; i < 400 && display.empty() && !xvfb_->exited(); ++i) {
      std::this_thread::sleep_for(50ms);
      std::istringstream lines(read_file(log));
      for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) display = ":" + line;
    }
    ASSERT_FALSE(display.empty()) << "no private display:\n" << xvfb_->tail();
    ::setenv("DISPLAY", display.c_str(), 1);
    EndToEnd::SetUp();
  }
  void TearDown() override {
    EndToEnd::TearDown();
    if (xvfb_) xvfb_->stop();
    xvfb_.reset();
    if (old_display_.empty())
      ::unsetenv("DISPLAY");
    else
      ::setenv("DISPLAY", old_display_.c_str(), 1);
    std::error_code ignored;
    if (!xvfb_dir_.empty()) std::filesystem::remove_all(xvfb_dir_, ignored);
  }

  // The folder the program seeds as its workspace.
  std::string workspace_folder() const { return home() + "/OmbrixPA-Workspace"; }
  // A grant to send files out of the workspace's "notes", remembered before the program starts,
  // since the program reads its grants once.
  void before_program() override {
    platform::set_keychain(std::make_shared<platform::SecretKeychain>(std::string(build::app_id)));
    grants::remember({"send_local_file", workspace_folder() + "/notes", grants::Sensitivity::ExternalSend,
                      std::nullopt, "gửi file lên OmbrixPA Workspace", 0, std::nullopt});
  }

  // Sends a directive and waits for what the program reported.
  json run(const std::string& tool, const json& args) {
    const std::string call = dev().send_directive(tool, args.dump());
    auto done = dev().wait_for_result(call, 120s);
    if (!done) {
      ADD_FAILURE() << tool << ": no result";
      return json();
    }
    return (*done)["result"];
  }
  std::unique_ptr<Process> xvfb_;
  std::string xvfb_dir_;
  std::string old_display_;

  bool relay_connected() {
    return DevClient::poll<bool>(120s, [&]() -> std::optional<bool> {
             const json connections = dev().get("/dev/relay").body["connections"];
             for (const auto& c : connections)
               if (c["open"] == true) return true;
             return std::nullopt;
           })
        .has_value();
  }
};

TEST_F(FileToolsEndToEnd, EachToolReachesItsResult) {
  // The test reads and adds grants in the keyring the program uses.
  platform::set_keychain(std::make_shared<platform::SecretKeychain>(std::string(build::app_id)));
  ASSERT_TRUE(dev().wait_for_device(120s)) << "the device did not enrol";
  auto ws = DevClient::poll<std::string>(60s, [] { return workspace::get(); });
  ASSERT_TRUE(ws) << "the program did not seed its workspace";
  ASSERT_TRUE(relay_connected()) << "the relay did not connect";

  // Creating a file in the workspace is covered by the workspace's grant: no card.
  const std::string note = "Ghi chú từ dịch vụ\nthứ hai\n";
  auto written = run("write_workspace_file", {{"relative_path", " notes/e2e.md "}, {"content", note}});
  ASSERT_EQ(written["ok"], true) << written.dump();
  EXPECT_EQ(written["output"]["path"], *ws + "/notes/e2e.md");
  EXPECT_EQ(written["output"]["created"], true);
  EXPECT_EQ(read_file(*ws + "/notes/e2e.md"), note);

  // Reading a folder inside the workspace: the same grant covers it.
  auto listed = run("read_local_folder", {{"path", *ws + "/notes"}, {"include_content", true}});
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  EXPECT_EQ(listed["output"]["file_count"], 1);
  EXPECT_EQ(listed["output"]["files"][0]["name"], "e2e.md");
  EXPECT_EQ(listed["output"]["files"][0]["content"], note);

  // Sending a file out needs more than the workspace's grant: the one remembered for the folder.
  ASSERT_EQ(*ws, workspace_folder());
  auto sent = run("send_local_file", {{"path", *ws + "/notes/e2e.md"}, {"dest_path", "/e2e/note.md"}});
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  EXPECT_EQ(sent["output"]["uploaded"], true);
  EXPECT_EQ(sent["output"]["workspace"]["sha256"], sha256_hex(note));
  auto uploads = dev().get("/dev/files").body["uploads"];
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["path"], "e2e/note.md");
  EXPECT_EQ(uploads[0]["state"], "complete");
  EXPECT_EQ(uploads[0]["sha256"], sha256_hex(note));

  // The save panel is the consent: answered in the real window by typing the place.
  const std::string placed = home() + "/placed.txt";
  const std::string call = dev().send_directive(
      "write_local_file", json{{"suggested_name", "x.txt"}, {"content", "đặt ở đây"}, {"reason", "Save e2e note"}}.dump());
  const std::string script = home() + "/answer-save-panel.sh";
  std::ofstream(script) << "id=$(xdotool search --sync --onlyvisible --name '^Save e2e note$' | head -n1)\n"
                           "xdotool windowfocus --sync \"$id\"\n"
                           "sleep 1\n"
                           "xdotool key ctrl+a\n"
                           "xdotool type --delay 30 '" << placed << "'\n"
                           "sleep 1\n"
                           "xdotool key Return\n";
  ASSERT_EQ(std::system(("timeout 60 sh '" + script + "'").c_str()), 0) << "the save panel did not show";
  auto done = dev().wait_for_result(call, 120s);
  ASSERT_TRUE(done) << "write_local_file: no result";
  ASSERT_EQ((*done)["result"]["ok"], true) << done->dump();
  EXPECT_EQ((*done)["result"]["output"]["path"], placed);
  EXPECT_EQ(read_file(placed), "đặt ở đây");
}

}  // namespace
}  // namespace ombrix::e2e
