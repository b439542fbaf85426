#pragma once

// The shell tool: runs one command line in a process group of its own and captures its output.
//
// Threads and locks: execute() runs wholly on its calling thread (the relay thread), watching the
// shell's exit and both pipes in one poll loop; it starts no thread. The registry of running
// commands has one lock, taken to start and add a command (so that the quit path cannot miss
// one), to remove it or to signal them; kill_running() and end_for_quit() take it from any thread.
// The registry is never destroyed.

#include "fileio.hpp"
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

// Whether the command may gain privileges: one that runs without a card never can, and neither
// can anything it starts (no_new_privs); it also runs under the kernel's confinement
// (sandbox.hpp), and does not run at all where that cannot be built.
enum class Privileges { Keep, NoNewPrivs };

// Runs `/bin/sh -c command` in `cwd`, in a process group of its own that is killed whole when the
// shell ends or the time limit passes. Returns the output record {"cwd", "exit_code", "stderr",
// "stderr_truncated", "stdout", "stdout_truncated", "timed_out"}, or an error text when the
// command could not be started or watched. Returns as soon as the shell has ended: the record
// holds what the command wrote before that, and a process that left the group and keeps a pipe
// open holds neither the record nor any descriptor of ours. Whatever the command started ends
// with it, also what left its group (the run's supervisor is their subreaper).
// The shell changes into the folder by descriptor: `cwd_fd` when given (a folder the caller
// opened and checked; `cwd` is then only the record's text), else `cwd` opened once here. The
// time limit also bounds the wait for the shell to start.
Result<nlohmann::json> execute(std::string_view command, const std::string& cwd, std::chrono::milliseconds limit,
                               Privileges privileges = Privileges::Keep, int cwd_fd = -1);

// Kills the process group of every command that is still running (a command must not outlive
// the program); each execute() then returns its record at once. Safe from any thread, also from
// an exit handler.
void kill_running();

// The program is ending: kills every running command's group as kill_running does, and from now
// on no command starts (execute() fails with "không chạy được lệnh: " and kQuittingText).
inline constexpr std::string_view kQuittingText = "chương trình đang thoát";
void end_for_quit();

// The whole tool: reads the arguments, checks the folder and runs the command. With
// `confirmed` (what the folder was when the user was asked), a folder that is another one now
// (or one where there was none) is not run in: kFolderChanged.
Result<nlohmann::json> run(std::string_view args, Privileges privileges = Privileges::Keep,
                           const std::optional<fileio::Identity>& confirmed = std::nullopt);

// When the folder a command would run in is not the one the user confirmed.
inline constexpr std::string_view kFolderChanged =
    "thư mục chạy đã thay đổi sau khi bạn xác nhận; lệnh không được chạy";

}  // namespace ombrix::relay_run
