#include "grants.hpp"

#include "support/local_fixture.hpp"

#include <atomic>
#include <memory>
#include <thread>

namespace ombrix {
namespace {

using grants::Sensitivity;
using grants::StoredGrant;
using std::nullopt;
using std::optional;
using std::string;

StoredGrant grant(string tool, optional<string> root, Sensitivity level, optional<string> command = nullopt,
                  optional<std::int64_t> expires = nullopt, string label = "nhãn", std::int64_t created = 100) {
  return StoredGrant{std::move(tool), std::move(root), level, std::move(command), std::move(label), created, expires};
}

std::string serialize_one(const StoredGrant& g) { return grants::serialize({g}); }

class Grants : public testing::LocalFixture {
 protected:
  void SetUp() override {
    LocalFixture::SetUp();
    grants::override_clock_for_tests([] { return std::int64_t{1000}; });
  }
  void TearDown() override {
    grants::override_clock_for_tests(nullptr);
    LocalFixture::TearDown();
  }
  std::string stored() const { return item(grants::kKeychainItem).value_or("<none>"); }
};

TEST_F(Grants, Coverage) {
  struct Case {
    const char* what;
    StoredGrant g;
    string tool;
    optional<string> target;
    Sensitivity level;
    optional<string> command;
    bool covered;
  } cases[] = {
      {"write grant covers a read inside", grant("*", "/Users/u/Work", Sensitivity::Write), "read_local_folder",
       "/Users/u/Work/a.txt", Sensitivity::ReadOnly, nullopt, true},
      {"write grant covers a write of any tool inside", grant("*", "/Users/u/Work", Sensitivity::Write),
       "write_workspace_file", "/Users/u/Work/sub/b.txt", Sensitivity::Write, nullopt, true},
      {"the folder itself is inside", grant("*", "/Users/u/Work", Sensitivity::Write), "read_local_folder",
       "/Users/u/Work", Sensitivity::ReadOnly, nullopt, true},
      {"no execute without a command in the grant", grant("*", "/Users/u/Work", Sensitivity::Write),
       "run_local_command", "/Users/u/Work/a", Sensitivity::Execute, "ls", false},
      {"destructive is above write", grant("*", "/Users/u/Work", Sensitivity::Write), "write_workspace_file",
       "/Users/u/Work/a.txt", Sensitivity::Destructive, nullopt, false},
      {"outside the root", grant("*", "/Users/u/Work", Sensitivity::Write), "read_local_folder", "/Users/u/Workshop",
       Sensitivity::ReadOnly, nullopt, false},
      {"no target, no folder rule", grant("*", "/Users/u/Work", Sensitivity::Write), "read_local_folder", nullopt,
       Sensitivity::ReadOnly, nullopt, false},
      {"other tool", grant("read_local_folder", "/Users/u/Work", Sensitivity::Write), "send_local_file",
       "/Users/u/Work/a", Sensitivity::ReadOnly, nullopt, false},
      {"tool names match exactly", grant("Read_Local_Folder", "/Users/u/Work", Sensitivity::Write),
       "read_local_folder", "/Users/u/Work/a", Sensitivity::ReadOnly, nullopt, false},
      {"command trimmed on both sides",
       grant("run_local_command", "/Users/u/proj", Sensitivity::Execute, "npm test"), "run_local_command",
       "/Users/u/proj/sub", Sensitivity::Execute, "  npm test ", true},
      {"inner spaces differ", grant("run_local_command", "/Users/u/proj", Sensitivity::Execute, "npm test"),
       "run_local_command", "/Users/u/proj/sub", Sensitivity::Execute, "npm  test", false},
      {"command grant, other folder",
       grant("run_local_command", "/Users/u/proj", Sensitivity::Execute, "npm test"), "run_local_command",
       "/Users/u/other", Sensitivity::Execute, "npm test", false},
      {"command grant needs the call's command",
       grant("run_local_command", "/Users/u/proj", Sensitivity::Execute, "npm test"), "run_local_command",
       "/Users/u/proj", Sensitivity::Execute, nullopt, false},
      {"command grant covers only its command below execute too",
       grant("run_local_command", "/Users/u/proj", Sensitivity::Execute, "npm test"), "run_local_command",
       "/Users/u/proj", Sensitivity::ReadOnly, "npm test", true},
      {"unsafe root covers nothing", grant("*", "/Users", Sensitivity::Pay), "read_local_folder", "/Users/u/a",
       Sensitivity::ReadOnly, nullopt, false},
      {"root / covers nothing", grant("*", "/", Sensitivity::Pay), "read_local_folder", "/Users/u/a",
       Sensitivity::ReadOnly, nullopt, false},
      {"a root climbing back to / covers nothing", grant("*", "/a/b/../../..", Sensitivity::Pay),
       "read_local_folder", "/etc/passwd", Sensitivity::ReadOnly, nullopt, false},
      {"a root with a dot component covers nothing", grant("*", "/a/./b", Sensitivity::Write), "read_local_folder",
       "/a/b/c", Sensitivity::ReadOnly, nullopt, false},
      {"no root, no command: any target", grant("send_local_file", nullopt, Sensitivity::ExternalSend),
       "send_local_file", "/anywhere/x", Sensitivity::ExternalSend, nullopt, true},
      {"no root, no command: no target needed", grant("send_local_file", nullopt, Sensitivity::ExternalSend),
       "send_local_file", nullopt, Sensitivity::ExternalSend, nullopt, true},
      {"no root still no execute", grant("send_local_file", nullopt, Sensitivity::ExternalSend), "send_local_file",
       "/x", Sensitivity::Execute, "ls", false},
      {"no root with command: command alone decides",
       grant("run_local_command", nullopt, Sensitivity::Execute, "make"), "run_local_command", nullopt,
       Sensitivity::Execute, " make", true},
  };
  for (const auto& c : cases) {
    grants::save({c.g});
    EXPECT_EQ(grants::is_granted(c.tool, c.target, c.level, c.command), c.covered) << c.what;
  }
}

TEST_F(Grants, ExpiryIsJudgedToTheSecond) {
  grants::save({grant("a", nullopt, Sensitivity::Write, nullopt, 999), grant("b", nullopt, Sensitivity::Write, nullopt, 1000),
                grant("c", nullopt, Sensitivity::Write, nullopt, nullopt)});
  auto live = grants::load();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].tool, "b");
  EXPECT_EQ(live[1].tool, "c");
  EXPECT_FALSE(grants::is_granted("a", nullopt, Sensitivity::ReadOnly, nullopt));
  EXPECT_TRUE(grants::is_granted("b", nullopt, Sensitivity::ReadOnly, nullopt));
  // The expired grant leaves the store at the next save.
  grants::remember(grant("d", nullopt, Sensitivity::Write));
  EXPECT_EQ(stored().find("\"a\""), std::string::npos);
}

TEST_F(Grants, Merging) {
  struct Case {
    const char* what;
    std::vector<StoredGrant> before;
    StoredGrant added;
    std::vector<StoredGrant> after;
  } cases[] = {
      {"higher level raises, label and times replaced",
       {grant("t", "/a/b", Sensitivity::ReadOnly, nullopt, nullopt, "cũ", 1)},
       grant("t", "/a/b", Sensitivity::Write, nullopt, 5000, "mới", 2),
       {grant("t", "/a/b", Sensitivity::Write, nullopt, 5000, "mới", 2)}},
      {"lower level keeps the higher",
       {grant("t", "/a/b", Sensitivity::Write, nullopt, nullopt, "cũ", 1)},
       grant("t", "/a/b", Sensitivity::ReadOnly, nullopt, nullopt, "mới", 2),
       {grant("t", "/a/b", Sensitivity::Write, nullopt, nullopt, "mới", 2)}},
      {"command differing by spaces appends",
       {grant("run_local_command", "/a/b", Sensitivity::Execute, "npm test")},
       grant("run_local_command", "/a/b", Sensitivity::Execute, " npm test "),
       {grant("run_local_command", "/a/b", Sensitivity::Execute, "npm test"),
        grant("run_local_command", "/a/b", Sensitivity::Execute, " npm test ")}},
      {"no root and a root differ",
       {grant("t", nullopt, Sensitivity::Write)},
       grant("t", "/a/b", Sensitivity::Write),
       {grant("t", nullopt, Sensitivity::Write), grant("t", "/a/b", Sensitivity::Write)}},
      {"first equal grant is updated, order kept",
       {grant("x", nullopt, Sensitivity::Write), grant("t", nullopt, Sensitivity::ReadOnly, nullopt, nullopt, "1"),
        grant("y", nullopt, Sensitivity::Write)},
       grant("t", nullopt, Sensitivity::Pay, nullopt, nullopt, "2"),
       {grant("x", nullopt, Sensitivity::Write), grant("t", nullopt, Sensitivity::Pay, nullopt, nullopt, "2"),
        grant("y", nullopt, Sensitivity::Write)}},
      {"expired grants are dropped on the way",
       {grant("old", nullopt, Sensitivity::Write, nullopt, 10)},
       grant("t", nullopt, Sensitivity::Write),
       {grant("t", nullopt, Sensitivity::Write)}},
  };
  for (const auto& c : cases) {
    grants::save(c.before);
    grants::remember(c.added);
    EXPECT_EQ(grants::load(), c.after) << c.what;
  }
}

TEST_F(Grants, ForgetUnder) {
  grants::save({grant("*", "/Users/u/A", Sensitivity::Write), grant("*", "/Users/u/A/B", Sensitivity::Write),
                grant("*", "/Users/u/AB", Sensitivity::Write), grant("send_local_file", nullopt, Sensitivity::Write),
                grant("*", "/Users/u", Sensitivity::Write)});
  grants::forget_under("/Users/u/A");
  EXPECT_EQ(grants::load(),
            (std::vector<StoredGrant>{grant("*", "/Users/u/AB", Sensitivity::Write),
                                      grant("send_local_file", nullopt, Sensitivity::Write),
                                      grant("*", "/Users/u", Sensitivity::Write)}));
  // Saved even when nothing goes.
  set_item(grants::kKeychainItem, " [ ] ");
  grants::reread_for_tests();
  grants::forget_under("/nothing/here");
  EXPECT_EQ(stored(), "[]");
}

TEST_F(Grants, StoredForm) {
  grants::save({grant("*", "/home/u/OmbrixPA-Workspace", Sensitivity::Write, nullopt, nullopt, "Thư mục", 7),
                grant("computer_use", nullopt, Sensitivity::Execute, nullopt, 1900, "", -5),
                grant("run_local_command", "/a/b", Sensitivity::ExternalSend, "echo \"hi\"", nullopt, "x", 0)});
  EXPECT_EQ(stored(),
            R"([{"tool":"*","root":"/home/u/OmbrixPA-Workspace","max_sensitivity":"write","command":null,)"
            R"("label":"Thư mục","created_at":7,"expires_at":null},)"
            R"({"tool":"computer_use","root":null,"max_sensitivity":"execute","command":null,"label":"",)"
            R"("created_at":-5,"expires_at":1900},)"
            R"({"tool":"run_local_command","root":"/a/b","max_sensitivity":"external_send",)"
            R"("command":"echo \"hi\"","label":"x","created_at":0,"expires_at":null}])");
  auto back = grants::parse(stored());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->size(), 3u);
}

TEST_F(Grants, ReadingStoredText) {
  struct Case {
    std::string text;
    std::optional<std::vector<StoredGrant>> grants;  // nothing: unreadable
  } cases[] = {
      {"[]", std::vector<StoredGrant>{}},
      {"[] \t\r\n", std::vector<StoredGrant>{}},
      {R"([{"tool":"t","max_sensitivity":"write"}])",
       std::vector<StoredGrant>{StoredGrant{"t", nullopt, Sensitivity::Write, nullopt, "", 0, nullopt}}},
      {R"([{"tool":"t","max_sensitivity":{"read_only":null},"root":null,"other":[1],"expires_at":null}])",
       std::vector<StoredGrant>{StoredGrant{"t", nullopt, Sensitivity::ReadOnly, nullopt, "", 0, nullopt}}},
      {"{}", nullopt},
      {"not json", nullopt},
      {"", nullopt},
      {"[] x", nullopt},
      {R"([{"tool":"t"}])", nullopt},
      {R"([{"max_sensitivity":"write"}])", nullopt},
      {R"([{"tool":"t","max_sensitivity":"Write"}])", nullopt},
      {R"([{"tool":"t","max_sensitivity":"write","tool":"u"}])", nullopt},
      {R"([{"tool":"t","max_sensitivity":"write","created_at":1.5}])", nullopt},
      {R"([{"tool":"t","max_sensitivity":"write","created_at":null}])", nullopt},
      {R"([{"tool":"t","max_sensitivity":"write","label":null}])", nullopt},
      {R"([{"tool":"t","max_sensitivity":"write","root":5}])", nullopt},
      {R"([{"tool":"ok","max_sensitivity":"write"},{"tool":"t","max_sensitivity":"admin"}])", nullopt},
      {R"([{"tool":"t","max_sensitivity":"write","created_at":9223372036854775808}])", nullopt},
  };
  for (const auto& c : cases) {
    set_item(grants::kKeychainItem, c.text);
    grants::reread_for_tests();
    ::testing::internal::CaptureStderr();
    auto loaded = grants::load();
    std::string err = ::testing::internal::GetCapturedStderr();
    if (c.grants) {
      EXPECT_EQ(loaded, *c.grants) << c.text;
      EXPECT_EQ(err, "") << c.text;
    } else {
      EXPECT_TRUE(loaded.empty()) << c.text;
      EXPECT_EQ(err.rfind("grants: corrupt store, ignoring: ", 0), 0u) << c.text << " -> " << err;
      // The bad text stays until a save replaces it.
      EXPECT_EQ(stored(), c.text);
    }
  }
}

TEST_F(Grants, KeychainFailures) {
  EXPECT_TRUE(grants::load().empty());  // no item: silently empty
  grants::save({grant("t", nullopt, Sensitivity::Write)});
  const std::string before = stored();

  // Nothing kept and the keychain cannot be read: no grant covers anything, and a change
  // writes nothing rather than replace the stored list with one that was never read.
  grants::reread_for_tests();
  chain->fail_reads(true);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(grants::load().empty());
  EXPECT_FALSE(grants::is_granted("t", nullopt, Sensitivity::ReadOnly, nullopt));
  grants::remember(grant("u", nullopt, Sensitivity::Write));
  grants::forget_under("/a/b");
  grants::save({});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("grants: keyring get: ", 0), 0u) << err;
  EXPECT_NE(err.find("grants: grant not remembered: the stored list could not be read"), std::string::npos) << err;
  EXPECT_NE(err.find("grants: grants not forgotten: the stored list could not be read"), std::string::npos) << err;
  // A whole new list needs no read: clearing still works.
  EXPECT_EQ(stored(), "[]");
  set_item(grants::kKeychainItem, before);
  grants::reread_for_tests();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(grants::is_granted("t", nullopt, Sensitivity::ReadOnly, nullopt));
  (void)::testing::internal::GetCapturedStderr();
  // The read is tried again at the next use and the stored list comes back.
  chain->fail_reads(false);
  EXPECT_TRUE(grants::is_granted("t", nullopt, Sensitivity::ReadOnly, nullopt));

  // A failed write keeps nothing in memory: what counts is what the keychain holds.
  chain->fail_writes(true);
  ::testing::internal::CaptureStderr();
  grants::remember(grant("u", nullopt, Sensitivity::Write));
  grants::save({});
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("grants: keyring set: ", 0), 0u);
  chain->fail_writes(false);
  EXPECT_EQ(stored(), before);
  EXPECT_FALSE(grants::is_granted("u", nullopt, Sensitivity::ReadOnly, nullopt));
  EXPECT_TRUE(grants::is_granted("t", nullopt, Sensitivity::ReadOnly, nullopt));
}

TEST_F(Grants, TheListIsReadAgainOnlyAfterAChange) {
  // Counts the reads and writes of the grant item on top of the in-memory keychain, whose change
  // count it passes on unless told not to.
  struct Counting : platform::Keychain {
    std::shared_ptr<platform::MemoryKeychain> inner;
    std::atomic<int> reads = 0, writes = 0;
    std::atomic<bool> tells = true;
    Result<std::optional<std::string>> get(std::string_view s, std::string_view a) override {
      if (a == grants::kKeychainItem) ++reads;
      return inner->get(s, a);
    }
    Status set(std::string_view s, std::string_view a, std::string_view v) override {
      if (a == grants::kKeychainItem) ++writes;
      return inner->set(s, a, v);
    }
    Status remove(std::string_view s, std::string_view a) override { return inner->remove(s, a); }
    std::optional<std::uint64_t> change_count() override {
      return tells ? inner->change_count() : std::nullopt;
    }
  };
  set_item(grants::kKeychainItem, serialize_one(grant("t", "/a/b", Sensitivity::Write, nullopt, 1005)));
  auto counting = std::make_shared<Counting>();
  counting->inner = chain;
  platform::set_keychain(counting);

  for (int i = 0; i < 20; ++i) EXPECT_TRUE(grants::is_granted("t", "/a/b/c", Sensitivity::ReadOnly, nullopt));
  EXPECT_EQ(grants::load().size(), 1u);
  EXPECT_EQ(counting->reads, 1);

  // Expiry is judged at each use, not when the list was read.
  grants::override_clock_for_tests([] { return std::int64_t{1006}; });
  EXPECT_FALSE(grants::is_granted("t", "/a/b/c", Sensitivity::ReadOnly, nullopt));

  // A change reads the item afresh before it writes, whatever is kept; the next decision reads
  // what was written, once.
  grants::remember(grant("u", nullopt, Sensitivity::Write));
  EXPECT_EQ(counting->reads, 2);
  EXPECT_EQ(counting->writes, 1);
  EXPECT_NE(stored().find("\"u\""), std::string::npos);
  EXPECT_TRUE(grants::is_granted("u", nullopt, Sensitivity::Write, nullopt));
  EXPECT_TRUE(grants::is_granted("u", nullopt, Sensitivity::Write, nullopt));
  EXPECT_EQ(counting->reads, 3);

  // Removed outside this module: the next decision no longer grants, and the next change does
  // not write it back.
  ASSERT_TRUE(chain->remove(build::keychain_service, grants::kKeychainItem).ok());
  EXPECT_FALSE(grants::is_granted("u", nullopt, Sensitivity::Write, nullopt));
  grants::remember(grant("w", nullopt, Sensitivity::Write));
  EXPECT_EQ(stored(), serialize_one(grant("w", nullopt, Sensitivity::Write)));
  grants::save({});
  EXPECT_EQ(counting->writes, 3);
  EXPECT_FALSE(grants::is_granted("w", nullopt, Sensitivity::Write, nullopt));

  // A keychain that cannot tell its changes is read for every decision.
  counting->tells = false;
  const int before = counting->reads;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(grants::is_granted("u", nullopt, Sensitivity::Write, nullopt));
  EXPECT_EQ(counting->reads, before + 3);
  counting->tells = true;

  // Another keychain installed is read afresh.
  auto other = std::make_shared<platform::MemoryKeychain>();
  ASSERT_TRUE(other->set(build::keychain_service, grants::kKeychainItem, serialize_one(grant("v", nullopt, Sensitivity::Write))).ok());
  platform::set_keychain(other);
  EXPECT_TRUE(grants::is_granted("v", nullopt, Sensitivity::Write, nullopt));
  platform::set_keychain(chain);
  EXPECT_FALSE(grants::is_granted("v", nullopt, Sensitivity::Write, nullopt));
}

TEST_F(Grants, ChangesFromManyThreadsAreNotLost) {
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        grants::remember(grant("tool-" + std::to_string(t) + "-" + std::to_string(i), nullopt, Sensitivity::Write));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(grants::load().size(), static_cast<size_t>(kThreads * kEach));

  // A clear that lands between merges is never undone by a merge that read the list earlier.
  std::atomic<bool> stop = false;
  std::thread merger([&] {
    for (int i = 0; !stop; ++i) grants::remember(grant("late", nullopt, Sensitivity::Write));
  });
  for (int i = 0; i < 50; ++i) {
    grants::save({});
    for (const auto& g : grants::load()) EXPECT_EQ(g.tool, "late");
  }
  stop = true;
  merger.join();
}

TEST_F(Grants, ComputerUseSession) {
  struct Case {
    std::vector<StoredGrant> list;
    std::int64_t now;
    bool valid;
  } cases[] = {
      {{grant("computer_use", nullopt, Sensitivity::Execute, nullopt, 1900)}, 1900, true},
      {{grant("computer_use", nullopt, Sensitivity::Execute, nullopt, 1900)}, 1901, false},
      {{grant("computer_use", nullopt, Sensitivity::Execute, nullopt, nullopt)}, 99999, true},
      {{grant("*", nullopt, Sensitivity::Pay, nullopt, nullopt)}, 1000, false},
      {{}, 1000, false},
  };
  for (const auto& c : cases) {
    grants::save(c.list);
    EXPECT_EQ(grants::computeruse_session_valid(c.now), c.valid) << c.now;
  }
}

TEST(GrantsRoot, Safety) {
  std::pair<const char*, bool> cases[] = {
      {"/Users/anna", true},  {"/Users", false},      {"/", false},           {"", false},
      {"/a/./b", false},      {"/a/..", false},       {"/a/../b", false},     {"a/b", true},
      {"//a//", false},       {"/./.", false},        {"/home/u/OmbrixPA-Workspace", true},
      {"/a/b/../../..", false}, {"/a/b/c/..", false}, {"//a/b", false},       {"/a//b", false},
      {"/a/b/", false},       {"/a/b/.", false},      {"/a/b/...", true},     {"/a/b..", true},
  };
  for (auto [path, safe] : cases) EXPECT_EQ(grants::root_is_safe(path), safe) << path;
}

}  // namespace
}  // namespace ombrix
