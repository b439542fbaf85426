#pragma once

#include <atomic>
#include <string_view>

namespace ombrix::yoyo {

// Auto-run mode: while set, the relay carries out local tool calls and computer-use control
// actions without a consent card. Off at every start and never stored. Only the status-bar menu
// writes it (by exchange); the gate reads it once per decision.
extern std::atomic<bool> ENABLED;

// True for shell commands that auto-run mode must never run on its own. Pure; safe from any
// thread.
//
// The fixed rules (deletions with force or recursion, privilege words, piping into a shell, the
// table of disk and system wreckers, fork bombs) apply to the text as it stands. Around them one
// principle: a command auto-runs only if a reading of it as the shell reads it sees, for every
// simple command it holds, the program that runs and every word that program gets, and none of
// them is blocked. Whatever the reading cannot see through counts as blocked; blocking falls back
// to the consent card, so blocking too much is cheap and too little is the fault.
//
// What the reading cannot see through:
// - text it cannot follow: unbalanced quotes or brackets, nesting too deep, here-documents,
//   function definitions, arithmetic that names variables, parameter expansions beyond a name
//   with a default, an alternative or a pattern removal (substrings, subscripts, indirection);
// - a program named by anything but a plain name or a path in a system program folder (after
//   "." and ".." are resolved): relative paths, expansions, globs, substitutions;
// - shell code that runs at another time or from elsewhere: eval, alias, trap, source and ".",
//   exec with a command, schedulers (at, batch, crontab), variables that pick programs or start-up
//   code (PATH, LD_*, BASH_ENV, GIT_*, ...);
// - interpreters (shells, python, perl, ruby, node, php, lua, editors, database shells, ...)
//   and build and package tools (make, npm, cargo, pytest, pip, ...) asked for anything but
//   their version or help: their code comes inline, from a file (a script, a makefile, a package's
//   scripts) or from their input, and the reading cannot see it;
// - programs that run other programs (xargs, find -exec/-execdir/-ok, env, nice, nohup, timeout,
//   stdbuf, setsid, command, builtin, busybox, ...): read through with their options and option
//   values; an option the reading does not know counts as blocked, and the words xargs or find
//   supply are unseen;
// - a word that only the running shell knows (an expansion, a glob, a substitution, a path found
//   by find or read by xargs) given to any program but those that merely read and print;
// - options that define what runs: git -c and --config-env, git config writes, subcommands that
//   run commands (rebase -x, bisect, submodule foreach, ...), awk's system and pipes, sed's e and
//   w, tar's and rsync's program options;
// - writes (redirections, tee, copy and move tools) to a system folder, to a program folder (a
//   "bin" on the way, ~/bin included), to a hidden path (start-up files, settings, hooks) or to a
//   path that climbs out of its folder, all after the path is cleaned; a change of folder to such
//   a place or to one the reading cannot see;
// - kill with a negative target however the number is spelled (a process group; -1 is every
//   process of the user);
// - privilege and account tools by any name the reading can see (su, sudo, doas, pkexec, run0,
//   systemd-run, machinectl, sg, newgrp, ...).
bool is_blocked_command(std::string_view command);

// The fixed rules alone, on the text as it stands (no shell reading): is_blocked_command never
// answers false where this answers true.
bool blocked_by_plain_rules(std::string_view command);

}  // namespace ombrix::yoyo
