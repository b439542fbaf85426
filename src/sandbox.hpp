#pragma once

// Kernel confinement of commands that auto-run without a card: a Landlock ruleset, built by the
// program and applied by the child just before it runs the shell (after no_new_privs).
//
// What a confined command may do:
// - write, make, remove and rename beneath its folder, the workspace folder and the temporary
//   folder (/tmp and TMPDIR), and write /dev/null;
// - read and run the system's folders (/usr, /bin, /sbin, /lib*, /etc, /opt, /var, /proc, /sys,
//   /dev, /run, /snap, /srv) and read the home folder's entries, each given by name when the
//   command starts: every visible entry, and of the hidden ones only plain settings files
//   (.gitconfig, .profile and the like) and ~/.config/git. Secret-holding entries (.ssh, .gnupg, the keyrings,
//   .config, .local, .mozilla, ...) and links in the home folder are not readable;
// - where the kernel offers them: no truncation outside the writable places, no TCP bind or
//   connect, no device ioctl but on /dev/null, no signal or abstract socket outside the command.
// The home folder itself cannot be listed.
//
// Pure functions; safe from any thread. The returned ruleset belongs to the caller.

#include "child_process.hpp"
#include "result.hpp"

#include <optional>
#include <string>

namespace ombrix::sandbox {

// The Landlock ABI version the kernel offers, or why there is none.
Result<int> abi_version();

// A ruleset for a command run in `folder` (and the workspace folder, when there is one). With
// `folder_fd` (the descriptor the command changes into) the folder's rule comes from it, not the
// name. Fails when the kernel offers none or the folder cannot be opened.
Result<child_process::UniqueFd> ruleset_for(const std::string& folder, const std::optional<std::string>& workspace,
                                            int folder_fd = -1);

// Tests: makes the ruleset call fail as on a kernel without Landlock.
void fail_for_tests(bool fail);

}  // namespace ombrix::sandbox
