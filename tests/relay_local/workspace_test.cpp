#include "workspace.hpp"

#include "fake_app.hpp"
#include "support/local_fixture.hpp"
#include "grants.hpp"

#include <fstream>

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using grants::Sensitivity;
using grants::StoredGrant;

class Workspace : public testing::LocalFixture {
 protected:
  std::vector<std::pair<std::string, std::string>> notes;
  workspace::DefaultSeed seed_at(std::string base) {
    return {[base] { return Result<std::string>(base); },
            [this](std::string_view title, std::string_view body) -> Status {
              notes.emplace_back(title, body);
              return {};
            }};
  }
  std::vector<StoredGrant> workspace_grants() {
    std::vector<StoredGrant> out;
    for (auto& g : grants::load())
      if (g.label == workspace::kGrantLabel) out.push_back(g);
    return out;
  }
};

TEST_F(Workspace, GetReadsTheStoredText) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> got;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt}, {"  \t\n", std::nullopt}, {" /a/b ", " /a/b "}, {"/a/b", "/a/b"}};
  for (const auto& c : cases) {
    if (c.stored)
      set_item(workspace::kKeychainItem, *c.stored);
    else
      (void)chain->remove(build::keychain_service, workspace::kKeychainItem);
    EXPECT_EQ(workspace::get(), c.got);
  }
  chain->fail_reads(true);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(workspace::get(), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("workspace: keyring get: ", 0), 0u);
}

TEST_F(Workspace, SetMakesStoresAndGrants) {
  fs::create_directories(tmp / "Documents");
  auto made = workspace::set((tmp / "Documents").string());
  const std::string expected = (tmp / "Documents" / "OmbrixPA-Workspace").string();
  ASSERT_EQ(made, expected);
  EXPECT_TRUE(fs::is_directory(expected));
  EXPECT_EQ(workspace::get(), expected);
  auto list = grants::load();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].tool, "*");
  EXPECT_EQ(list[0].root, expected);
  EXPECT_EQ(list[0].max_sensitivity, Sensitivity::Write);
  EXPECT_EQ(list[0].command, std::nullopt);
  EXPECT_EQ(list[0].label, "Thư mục làm việc của trợ lý");
  EXPECT_GT(list[0].created_at, 0);
  EXPECT_EQ(list[0].expires_at, std::nullopt);

  // The name is appended even to a folder that already has it.
  EXPECT_EQ(workspace::set(expected), expected + "/OmbrixPA-Workspace");
}

TEST_F(Workspace, StoredPathIsCanonical) {
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  EXPECT_EQ(workspace::set((tmp / "link" / ".").string()), (tmp / "real" / "OmbrixPA-Workspace").string());
  EXPECT_EQ(workspace::get(), (tmp / "real" / "OmbrixPA-Workspace").string());
}

TEST_F(Workspace, SameFolderAgainKeepsOneGrant) {
  const std::string ws = *workspace::set(tmp.string());
  grants::remember(StoredGrant{"read_local_folder", ws + "/notes", Sensitivity::ReadOnly, std::nullopt, "đọc", 1, std::nullopt});
  auto first = workspace_grants();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(workspace::set(tmp.string()), ws);
  EXPECT_EQ(workspace_grants().size(), 1u);
  EXPECT_EQ(grants::load().size(), 2u);  // nothing under it was dropped
}

TEST_F(Workspace, NewFolderDropsTheOldGrants) {
  fs::create_directories(tmp / "old");
  fs::create_directories(tmp / "new");
  const std::string old_ws = *workspace::set((tmp / "old").string());
  const StoredGrant under_old{"read_local_folder", old_ws + "/a", Sensitivity::ReadOnly, std::nullopt, "x", 1, std::nullopt};
  const StoredGrant elsewhere{"read_local_folder", (tmp / "other").string(), Sensitivity::ReadOnly, std::nullopt, "y", 1,
                              std::nullopt};
  grants::remember(under_old);
  grants::remember(elsewhere);

  const std::string new_ws = *workspace::set((tmp / "new").string());
  auto list = grants::load();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], elsewhere);
  EXPECT_EQ(list[1].root, new_ws);
  EXPECT_EQ(list[1].label, workspace::kGrantLabel);
}

TEST_F(Workspace, FailedStoreLosesNothing) {
  const std::string old_ws = *workspace::set(tmp.string());
  fs::create_directories(tmp / "new");
  const auto before = grants::load();
  chain->fail_writes(true);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(workspace::set((tmp / "new").string()), std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  chain->fail_writes(false);
  EXPECT_NE(err.find("workspace: keyring set: "), std::string::npos) << err;
  EXPECT_EQ(workspace::get(), old_ws);
  EXPECT_EQ(grants::load(), before);
}

TEST_F(Workspace, FolderThatCannotBeMade) {
  std::ofstream(tmp / "file") << "x";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(workspace::set((tmp / "file").string()), std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("workspace: create " + (tmp / "file" / "OmbrixPA-Workspace").string() + ": ", 0), 0u) << err;
  EXPECT_EQ(workspace::get(), std::nullopt);
  EXPECT_TRUE(grants::load().empty());
}

TEST_F(Workspace, EnsureDefaultSeedsOnceAndTellsTheUser) {
  fs::create_directories(tmp / "Documents");
  ::testing::internal::CaptureStderr();
  workspace::ensure_default(seed_at((tmp / "Documents").string()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string ws = (tmp / "Documents" / "OmbrixPA-Workspace").string();
  EXPECT_EQ(err, "workspace: seeded default at " + ws + "\n");
  EXPECT_EQ(workspace::get(), ws);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, "Thư mục làm việc của trợ lý");
  EXPECT_EQ(notes[0].second, "Đã tạo tại " + ws +
                                 ". Trợ lý có thể đọc và tạo file trong thư mục này. Bạn có thể đổi trong menu khay hệ "
                                 "thống.");
  // Already set: nothing happens.
  workspace::ensure_default(seed_at((tmp / "elsewhere").string()));
  EXPECT_EQ(workspace::get(), ws);
  EXPECT_EQ(notes.size(), 1u);
}

TEST_F(Workspace, EnsureDefaultFailures) {
  workspace::DefaultSeed no_base{[] { return Result<std::string>(Error{"no home"}); },
                                 [](std::string_view, std::string_view) -> Status { return {}; }};
  ::testing::internal::CaptureStderr();
  workspace::ensure_default(no_base);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "workspace: no default base dir, leaving unset: no home\n");

  std::ofstream(tmp / "file") << "x";
  ::testing::internal::CaptureStderr();
  workspace::ensure_default(seed_at((tmp / "file").string()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("workspace: default seed failed for " + (tmp / "file").string() + "\n"), std::string::npos) << err;
  EXPECT_EQ(workspace::get(), std::nullopt);
  EXPECT_TRUE(notes.empty());

  // A notification that cannot be shown changes nothing.
  workspace::DefaultSeed mute{[this] { return Result<std::string>(tmp.string()); },
                              [](std::string_view, std::string_view) -> Status { return Error{"no daemon"}; }};
  workspace::ensure_default(mute);
  EXPECT_EQ(workspace::get(), (tmp / "OmbrixPA-Workspace").string());
}

TEST_F(Workspace, DefaultBaseIsTheDocumentsFolderElseHome) {
  // Each case runs in a process of its own, so the desktop's folder settings are read afresh.
  fs::create_directories(tmp / "home");
  fs::create_directories(tmp / "config");
  ::setenv("HOME", (tmp / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
  std::ofstream(tmp / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Tài liệu\"\n";
  auto base = workspace::default_base();
  ASSERT_TRUE(base.ok()) << base.error();
  EXPECT_EQ(*base, (tmp / "home" / "Tài liệu").string());
}

TEST_F(Workspace, EnsureDefaultThroughTheApplication) {
  fs::create_directories(tmp / "config");
  ::setenv("HOME", (tmp / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
  platform::FakeApp app;
  workspace::ensure_default(app);
  const std::string ws = (tmp / "home" / "OmbrixPA-Workspace").string();
  EXPECT_EQ(workspace::get(), ws);
  auto shown = app.notifications();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Thư mục làm việc của trợ lý");
  EXPECT_EQ(shown[0].body.rfind("Đã tạo tại " + ws + ". ", 0), 0u);
}

TEST_F(Workspace, DefaultBaseFallsBackToHome) {
  fs::create_directories(tmp / "home");
  fs::create_directories(tmp / "config");
  ::setenv("HOME", (tmp / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
  std::ofstream(tmp / "config" / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"$HOME/Music\"\n";
  auto base = workspace::default_base();
  ASSERT_TRUE(base.ok()) << base.error();
  EXPECT_EQ(*base, (tmp / "home").string());
}

}  // namespace
}  // namespace ombrix
