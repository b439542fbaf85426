#include "outbox/outbox_fixture.hpp"
#include "settings.hpp"
#include "support/test_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <thread>

extern char** environ;

namespace ombrix::msg_outbox {
namespace {

// The drainer of DrainerKilledAtRandom: this same program started again with these variables. It
// drains to the parent's service while it appends without pause, reporting every append that
// returned true on descriptor 3, until it is killed.
const char* const kDrainerData = "OMBRIX_TEST_DRAINER_DATA";
const char* const kDrainerOrigin = "OMBRIX_TEST_DRAINER_ORIGIN";
const char* const kDrainerCa = "OMBRIX_TEST_DRAINER_CA";
const char* const kDrainerFirst = "OMBRIX_TEST_DRAINER_FIRST";

[[noreturn]] void run_drainer() {
  settings::override_service_for_tests({std::getenv(kDrainerOrigin), std::getenv(kDrainerCa)});
  auto app = std::make_shared<platform::FakeApp>();
  const std::string data = std::getenv(kDrainerData);
  app->set_dirs(data, data + "/../config");
  DrainTimings t;
  t.slice = std::chrono::milliseconds(5);
  t.idle = std::chrono::milliseconds(20);
  t.backoff_scale = 0.002;
  set_drain_timings_for_tests(t);
  set_access_source_for_tests(
      [](platform::App&) -> std::optional<pushclient::Access> { return pushclient::Access{"token", "device"}; });
  start(app);
  for (int k = std::atoi(std::getenv(kDrainerFirst));; ++k) {
    if (append(*app, message(k)) && ::write(3, &k, sizeof k) != sizeof k) ::_exit(3);
  }
}

// Becomes the drainer once the program has started, before any test runs.
class DrainerMode : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv(kDrainerData)) run_drainer();
  }
};
::testing::Environment* const kDrainerMode = ::testing::AddGlobalTestEnvironment(new DrainerMode);

// A child appends without pause and reports each append that returned true; it is killed at a
// random moment. Whatever the moment, the file holds only whole records (a torn last line aside,
// which the next append repairs) and every reported append.
TEST_F(OutboxTest, KilledAppenderLosesNothingItReported) {
  make_data_folder();
  std::mt19937 random(12345);
  std::set<int> reported;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizer builds look for memory and thread faults, not for the odds of a torn append: each
  // round reads the whole file, many times slower there, so fewer rounds keep the time bounded.
  constexpr int kRounds = 60;
#else
  constexpr int kRounds = 300;
#endif
  for (int round = 0; round < kRounds; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      for (int k = round * 100000;; ++k) {
        if (append(*app, message(k))) {
          if (::write(fds[1], &k, sizeof k) != sizeof k) ::_exit(3);
        }
      }
    }
    ::close(fds[1]);
    // Kill only once the child is appending, at a random point of its next appends.
    int k = 0;
    ASSERT_EQ(::read(fds[0], &k, sizeof k), static_cast<ssize_t>(sizeof k)) << "the child reported nothing";
    reported.insert(k);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;
    while (::read(fds[0], &k, sizeof k) == sizeof k) reported.insert(k);
    ::close(fds[0]);

    const std::string bytes = read_file(file);
    std::string_view rest = bytes;
    std::set<int> present;
    while (!rest.empty()) {
      auto lf = rest.find('\n');
      if (lf == std::string_view::npos) break;  // a torn last line is allowed
      auto record = OutboxMessage::from_line(rest.substr(0, lf));
      ASSERT_TRUE(record.has_value()) << "round " << round << ": broken line " << rest.substr(0, lf);
      present.insert(std::stoi(record->msg_id.substr(1)));
      rest.remove_prefix(lf + 1);
    }
    for (int id : reported) ASSERT_TRUE(present.count(id)) << "round " << round << ": reported append " << id << " is gone";
  }

  // One more append leaves a file of whole records only.
  ASSERT_TRUE(append(*app, message(-1)));
  auto loaded = load(file);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->broken, 0u);
  EXPECT_EQ(loaded->records.back(), message(-1));
}

// A process that appends and drains at once is killed at random moments, in an append, an upload,
// a settlement or while the file is cut. Whatever the moment, the file holds only whole records
// and blank lines (a torn last line aside), and every reported append is either still in the file
// or was received by the service; draining what is left then delivers every one of them.
TEST_F(OutboxTest, DrainerKilledAtRandomLosesNothingItReported) {
  ASSERT_NE(kDrainerMode, nullptr);
  make_data_folder();
  testing::TestService service;
  std::mutex lock;
  std::set<int> received;
  auto number = [](const nlohmann::json& m) { return std::stoi(m["msg_id"].get<std::string>().substr(1)); };
  service.on("POST", std::string(kBatchPath), [&](const testing::Received& r) {
    nlohmann::json results = nlohmann::json::array();
    const auto body = nlohmann::json::parse(r.body);
    for (const auto& m : body["messages"]) {
      {
        std::lock_guard guard(lock);
        received.insert(number(m));
      }
      results.push_back({{"msg_id", m["msg_id"]}, {"source", m["source"]}, {"thread_id", m["thread_id"]}, {"status", "stored"}});
    }
    return testing::Reply::json(nlohmann::json{{"results", results}}.dump());
  });

  std::mt19937 random(4242);
  std::set<int> reported;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Each round starts a drainer, many times slower to start in sanitizer builds.
  constexpr int kRounds = 15;
#else
  constexpr int kRounds = 40;
#endif
  for (int round = 0; round < kRounds; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kDrainerData) + "=" + data);
    env.push_back(std::string(kDrainerOrigin) + "=" + service.origin());
    env.push_back(std::string(kDrainerCa) + "=" + testing::TestService::ca_file());
    env.push_back(std::string(kDrainerFirst) + "=" + std::to_string(round * 1000000));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    int k = 0;
    ASSERT_EQ(::read(fds[0], &k, sizeof k), static_cast<ssize_t>(sizeof k)) << "the drainer reported nothing";
    reported.insert(k);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60000)(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the drainer ended on its own: " << status;
    while (::read(fds[0], &k, sizeof k) == sizeof k) reported.insert(k);
    ::close(fds[0]);

    const std::string bytes = read_file(file);
    std::string_view rest = bytes;
    std::set<int> present;
    while (!rest.empty()) {
      auto lf = rest.find('\n');
      if (lf == std::string_view::npos) break;  // a torn last line is allowed
      const std::string_view line = rest.substr(0, lf);
      rest.remove_prefix(lf + 1);
      if (line.find_first_not_of(' ') == std::string_view::npos) continue;
      auto record = OutboxMessage::from_line(line);
      ASSERT_TRUE(record.has_value()) << "round " << round << ": broken line " << line;
      present.insert(std::stoi(record->msg_id.substr(1)));
    }
    std::lock_guard guard(lock);
    for (int id : reported) {
      ASSERT_TRUE(present.count(id) || received.count(id)) << "round " << round << ": reported append " << id << " is gone";
    }
  }

  // What is left goes out by this process's own drain.
  settings::override_service_for_tests({service.origin(), testing::TestService::ca_file()});
  set_access_source_for_tests(
      [](platform::App&) -> std::optional<pushclient::Access> { return pushclient::Access{"token", "device"}; });
  DrainTimings t;
  t.slice = std::chrono::milliseconds(5);
  t.backoff_scale = 0.002;
  set_drain_timings_for_tests(t);
  start(app);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!records().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop();
  set_access_source_for_tests(nullptr);
  set_drain_timings_for_tests({});
  EXPECT_TRUE(records().empty());
  std::lock_guard guard(lock);
  for (int id : reported) EXPECT_TRUE(received.count(id)) << "reported append " << id << " never reached the service";
}

}  // namespace
}  // namespace ombrix::msg_outbox
