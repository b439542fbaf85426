#pragma once

#include "result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::relay_run {

// The arguments of "run_local_command" as this tool reads them ("cwd" is read by resolve_cwd).
struct Params {
  std::string command;
  std::uint64_t timeout_secs = 0;
};

// Fails with the JSON reader's message.
Result<Params> read_params(std::string_view args);

// 0 means the default of 120 s; anything else is capped at 600 s.
std::chrono::seconds time_limit(std::uint64_t timeout_secs);

// The folder a command runs in: the trimmed "cwd" argument when it is a non-empty string, else
// the workspace folder (which may be unset).
std::optional<std::string> resolve_cwd(std::string_view args);

// Bytes kept per output pipe, and the size of each read.
inline constexpr std::size_t kOutputCap = 102400;
inline constexpr std::size_t kReadChunk = 8192;

// Intervals of a run; tests shorten them.
struct Timing {
  std::chrono::milliseconds poll{50};
  // How long each pipe's capture is awaited once the command has ended.
  std::chrono::milliseconds reader_wait{3000};
};

// Whether the command may gain privileges: one that runs without a card never can, and neither
// can anything it starts (no_new_privs).
enum class Privileges { Keep, NoNewPrivs };

// Runs `sh -c command` in `cwd`, in a process group of its own that is killed whole when the
// shell ends or the time limit passes. Returns the output record {"cwd", "exit_code", "stderr",
// "stderr_truncated", "stdout", "stdout_truncated", "timed_out"}, or an error text when the
// command could not be started or watched. Blocks until the record is complete. A reader thread
// that the system refuses raises child_process::ThreadRefused, which ends the calling thread.
Result<nlohmann::json> execute(std::string_view command, const std::string& cwd, std::chrono::milliseconds limit,
                               const Timing& timing = {}, Privileges privileges = Privileges::Keep);

// Kills the process group of every command that is still running (the program is quitting, and
// a command must not outlive it). Safe from any thread, also from an exit handler.
void kill_running();

// The whole tool: reads the arguments, checks the folder and runs the command.
Result<nlohmann::json> run(std::string_view args, const Timing& timing = {}, Privileges privileges = Privileges::Keep);

}  // namespace ombrix::relay_run
