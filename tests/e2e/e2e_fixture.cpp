#include "e2e/e2e_fixture.hpp"

#include "ombrix/build_settings.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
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

namespace fs = std::filesystem;

// Ended: no such process, or a zombie.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct ProcEntry {
  pid_t ppid = 0;
  pid_t sid = 0;
};

std::map<pid_t, ProcEntry> all_processes() {
  std::map<pid_t, ProcEntry> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid, pgid, sid;
    if (rest >> state >> ppid >> pgid >> sid && state != 'Z' && state != 'X') out[std::stoi(name)] = {ppid, sid};
  }
  return out;
}

}  // namespace

std::map<pid_t, std::string> program_processes(pid_t root) {
  const auto all = all_processes();
  std::map<pid_t, std::string> out;
  for (const auto& [pid, entry] : all) {
    if (pid == root) continue;
    bool ours = entry.sid == root;
    pid_t up = entry.ppid;
    for (int depth = 0; !ours && up > 1 && depth < 64; ++depth) {
      if (up == root) ours = true;
      auto it = all.find(up);
      up = it == all.end() ? 0 : it->second.ppid;
    }
    if (!ours) continue;
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    std::replace(text.begin(), text.end(), '\0', ' ');
    out[pid] = text;
  }
  return out;
}

Process::Process(std::vector<std::string> argv, const std::string& log_file) : log_(log_file) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: what it starts stays findable by session after its parent is gone.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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
  if (program_) {
    // What the program started, however far it went from it, ends with it.
    const pid_t root = program_->pid();
    auto started = program_->exited() ? std::map<pid_t, std::string>{} : program_processes(root);
    program_->stop();
    for (const auto& [pid, cmdline] : program_processes(root)) started.emplace(pid, cmdline);
    for (const auto& [pid, cmdline] : started) {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (::kill(pid, 0) == 0 && !gone(pid) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (::kill(pid, 0) == 0 && !gone(pid)) {
        ADD_FAILURE() << "left running after the program ended: " << pid << " " << cmdline;
        ::kill(pid, SIGKILL);
      }
    }
  }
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
