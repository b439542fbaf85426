#pragma once

#include <atomic>
#include <string_view>

namespace ombrix::yoyo {

// Auto-run mode: while set, the relay carries out local tool calls and computer-use control
// actions without a consent card. Off at every start and never stored. Only the status-bar menu
// writes it (by exchange); the gate reads it once per decision.
extern std::atomic<bool> ENABLED;

// True for shell commands that auto-run mode must never run on its own (deletions with force or
// recursion, privilege changes, piping into a shell, disk and system wreckers, fork bombs).
// Pure; safe from any thread.
bool is_blocked_command(std::string_view command);

// The fixed rules alone, on the text as it stands (no shell reading): is_blocked_command never
// answers false where this answers true.
bool blocked_by_plain_rules(std::string_view command);

}  // namespace ombrix::yoyo
