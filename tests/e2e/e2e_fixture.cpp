#include "e2e/e2e_fixture.hpp"

#include "ombrix/build_settings.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <regex>
#include <thread>

extern char** environ;

namespace ombrix::e2e {
namespace {

int dev_port() {
  std::string origin(build::service_origin);
  return std::stoi(origin.substr(origin.rfind(':') + 1));
}

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

Process::Process(std::vector<std::string> argv, const std::string& log_file) : log_(log_file) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = posix_spawn(&pid_, args[0], &files, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Process::~Process() { stop(); }

bool Process::ended() const {
  siginfo_t info{};
  return ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

// Ends what the child left in its group while its own zombie still holds the group id, then reaps.
void Process::reap() {
  ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<int> Process::exited() {
  if (!status_ && ended()) reap();
  return status_;
}

void Process::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || status_) return;
  ::kill(-pid_, SIGTERM);
  auto end = std::chrono::steady_clock::now() + grace;
  while (!ended() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  reap();
}

std::string Process::tail(std::size_t lines) const {
  std::istringstream in(read_all(log_));
  std::deque<std::string> last;
  for (std::string line; std::getline(in, line);) {
    last.push_back(line);
    if (last.size() > lines) last.pop_front();
  }
  std::string out;
  for (const auto& l : last) out += "  " + l + "\n";
  return out;
}

void EndToEnd::start_service() {
  const int port = dev_port();
  const std::string log = home() + "/devservice.log";
  // The port may be held for a while by another run; a generous wait, then a clear failure.
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  while (true) {
    service_ = std::make_unique<Process>(
        std::vector<std::string>{OMBRIX_E2E_DEVSERVICE, "--port", std::to_string(port)}, log);
    while (!service_->exited() && read_all(log).find("port " + std::to_string(port) + "\n") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto code = service_->exited();
    if (!code) break;
    if (*code != 3 || std::chrono::steady_clock::now() > end)
      throw std::runtime_error("the development service did not start (exit " + std::to_string(*code) + "):\n" +
                               service_->tail());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  client_ = std::make_unique<DevClient>(port, std::string(build::extra_ca_file));
}

std::vector<std::string> EndToEnd::program_command() const { return {OMBRIX_E2E_PROGRAM}; }

void EndToEnd::SetUp() {
  keyring_ = std::make_unique<testing::PrivateKeyring>();
  notifications_ = std::make_unique<testing::StandInNotifications>();
  start_service();
  ::setenv("NO_AT_BRIDGE", "1", 1);
  before_program();
  if (HasFatalFailure()) return;
  program_ = std::make_unique<Process>(program_command(), home() + "/program.log");
}

void EndToEnd::TearDown() {
  if (program_) program_->stop();
  if (service_) service_->stop();
  // The tokens and session cookies the service hands out never reach either's standard error.
  const std::regex secret("(session|drt-secret|access-secret)-[0-9]+-[0-9a-f]{16}");
  for (const char* log : {"/program.log", "/devservice.log"}) {
    const std::string text = read_all(home() + log);
    EXPECT_FALSE(std::regex_search(text, secret)) << "a secret of the service reached " << log;
  }
  if (HasFailure()) {
    if (program_) std::fprintf(stderr, "program output:\n%s", program_->tail().c_str());
    if (service_) std::fprintf(stderr, "service output:\n%s", service_->tail().c_str());
  }
  client_.reset();
  program_.reset();
  service_.reset();
  notifications_.reset();
  keyring_.reset();
}

}  // namespace ombrix::e2e
