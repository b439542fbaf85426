#pragma once

#include "ombrix_relay_core/capability.hpp"
#include "result.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::grants {

using ombrix_relay_core::capability::Sensitivity;

// Keychain item holding the grant list.
inline constexpr const char* kKeychainItem = "relay_grants";

// A remembered consent. Written to JSON in this field order.
struct StoredGrant {
  // A directive's skill slug, or "*" for every tool.
  std::string tool;
  // Canonical absolute folder the grant is confined to.
  std::optional<std::string> root;
  Sensitivity max_sensitivity = Sensitivity::ReadOnly;
  // For shell-command grants, the exact command covered.
  std::optional<std::string> command;
  // For people only; never matched.
  std::string label;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;

  bool operator==(const StoredGrant&) const = default;
};

// The list read from the keychain is kept in memory only while the keychain reports no change
// since the read (its change count; a keychain that cannot tell is read at every use), so a grant
// removed outside the program stops counting from the next decision on. Every change (remember,
// forget_under) reads the item afresh and writes the whole list, under one process-wide lock, so
// two changes (a merge on the relay thread, the menu's clear-grants) cannot undo each other and
// nothing removed outside is written back. A read that fails keeps nothing (the next use reads
// again) and a change then writes nothing: a list that was not read never overwrites the stored
// one.
//
// Threads and locks: no thread of its own; any thread may call. One lock guards the kept list
// and every keychain call of this module; no other lock is taken under it, and it is never held
// while waiting for the main thread (the keychain's change count sets up its bus watch on first
// use with a D-Bus call that GDBus's own thread answers).

// The stored grants that have not expired, in stored order. Never fails: problems are logged and
// give a shorter or empty list.
std::vector<StoredGrant> load();
// Replaces the stored list. Failures are logged.
void save(const std::vector<StoredGrant>& list);
// True when a stored grant covers the call (never when the list cannot be read).
bool is_granted(std::string_view tool, const std::optional<std::string>& target, Sensitivity sensitivity,
                const std::optional<std::string>& command);
// Merges `grant` into the list (same tool, root and command: the higher level and the new
// label and times; otherwise appended) and saves it.
void remember(const StoredGrant& grant);
// Removes every grant whose root lies within `folder` (the folder itself included) and saves.
void forget_under(std::string_view folder);
// True when the path has at least two components and each is a plain name: no empty, "." or
// ".." component (/home/anna yes; /home, / and /home/anna/.. no).
bool root_is_safe(std::string_view path);
// True when a grant for the tool "computer_use" is live at `now` (seconds since the epoch).
bool computeruse_session_valid(std::int64_t now);

// The list as stored: a compact JSON array with all seven keys per grant, in field order.
std::string serialize(const std::vector<StoredGrant>& list);
// Reads a stored list; one bad grant makes the whole list unreadable.
Result<std::vector<StoredGrant>> parse(std::string_view text);

// Tests fix the clock (seconds since the epoch) that expiry is judged by; nullptr restores it.
void override_clock_for_tests(std::function<std::int64_t()> clock);
// Drops the kept list, so that the next use reads the keychain again.
void reread_for_tests();

}  // namespace ombrix::grants
