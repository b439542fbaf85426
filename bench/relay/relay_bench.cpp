// A directive through the program's real path, from the moment the service puts it on the
// stream to the moment the service receives its result report: the relay's stream connection,
// verification, the remembered grant read from the keyring (a private test keyring), the shell
// tool running "true", and the report. Against the bare operations in the same run, alternated:
// a libcurl POST to the same service over a kept connection that trusts only the service's
// certificate, and spawning "sh -c true" and waiting for it.
// Goal: program <= bare POST + 2 ms + bare command.

#include "../common/relay_path.hpp"
#include "grants.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace {

using namespace ombrix;
using bench::Clock;

double bare_command_ms(const std::string& dir) {
  const char* argv[] = {"sh", "-c", "true", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sh", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
    throw std::runtime_error("posix_spawnp");
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto end = Clock::now();
  posix_spawn_file_actions_destroy(&actions);
  return bench::ms_between(start, end);
}

}  // namespace

int main() {
  constexpr int kWarm = 5, kRuns = 60;
  try {
    bench::RelayPath path;
    char pattern[] = "/tmp/ombrix-relay-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    const std::string dir = std::filesystem::canonical(pattern).string();
    grants::remember({"run_local_command", dir, relay::Sensitivity::Execute, "true", "chạy lệnh", 1, std::nullopt});
    const std::string args = nlohmann::json{{"command", "true"}, {"cwd", dir}}.dump();

    bench::BareCurl bare(std::string(build::extra_ca_file), path.access());
    const std::string bare_url = path.dev().origin() + "/bench/bare";
    std::vector<double> program, post, command;
    int failed = 0;
    for (int i = 0; i < kWarm + kRuns; ++i) {
      // The three sides take turns, each one first in its own rounds.
      double p = 0, b = 0, c = 0;
      auto run_program = [&] {
        auto [start, call_id] = path.send("run_local_command", args);
        auto [arrived, body] = path.arrivals().wait(call_id);
        if (nlohmann::json::parse(body).value("ok", false) != true) ++failed;
        p = bench::ms_between(start, arrived);
      };
      auto run_bare = [&] {
        const std::string id = std::to_string(i);
        const std::string body = nlohmann::json{{"call_id", "bench-" + id},
                                                {"ok", true},
                                                {"output", {{"exit_code", 0}, {"stdout", ""}, {"stderr", ""}, {"timed_out", false}}}}
                                     .dump();
        auto start = Clock::now();
        bare.post(bare_url, "application/json", body);
        b = bench::ms_between(start, path.arrivals().wait("bare-bench-" + id).first);
      };
      auto run_command = [&] { c = bare_command_ms(dir); };
      auto settled = [](auto& side) {
        side();
        bench::settle();
      };
      switch (i % 3) {
        case 0: settled(run_program); settled(run_bare); settled(run_command); break;
        case 1: settled(run_bare); settled(run_command); settled(run_program); break;
        default: settled(run_command); settled(run_program); settled(run_bare); break;
      }
      if (i < kWarm) continue;
      program.push_back(p);
      post.push_back(b);
      command.push_back(c);
    }
    const double prog = bench::median(program), bare_post = bench::median(post), cmd = bench::median(command);
    std::printf("directive on the stream to result received (program): %.2f ms (median of %d)\n", prog, kRuns);
    std::printf("bare libcurl POST to result received:                 %.2f ms\n", bare_post);
    std::printf("bare command (spawn sh -c true and wait):             %.2f ms\n", cmd);
    std::printf("program beyond bare POST + bare command: %.2f ms (goal: at most 2 ms)\n", prog - bare_post - cmd);
    std::printf("ratio program / (bare POST + bare command): %.2f (goal: at most %.2f)\n", prog / (bare_post + cmd),
                (bare_post + cmd + 2.0) / (bare_post + cmd));
    if (failed > 0) std::printf("results that were not ok: %d\n", failed);
    std::filesystem::remove_all(dir);
    return failed == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_bench: %s\n", e.what());
    return 1;
  }
}
