#include "outbox/outbox_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <thread>

namespace ombrix::msg_outbox {
namespace {

// A child appends without pause and reports each append that returned true; it is killed at a
// random moment. Whatever the moment, the file holds only whole records (a torn last line aside,
// which the next append repairs) and every reported append.
TEST_F(OutboxTest, KilledAppenderLosesNothingItReported) {
  make_data_folder();
  std::mt19937 random(12345);
  std::set<int> reported;
  constexpr int kRounds = 300;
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

}  // namespace
}  // namespace ombrix::msg_outbox
