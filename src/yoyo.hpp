#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::yoyo {

// Auto-run mode: while set, the relay carries out local tool calls and computer-use control
// actions without a consent card. Off at every start and never stored. Only the status-bar menu
// writes it (by exchange); the gate reads it once per decision.
extern std::atomic<bool> ENABLED;

// True for shell commands that auto-run mode must never run on its own (they go to the card).
// Pure; safe from any thread; linear in the text's length.
//
// The fixed rules (deletions with force or recursion, privilege words, piping into a shell, the
// table of disk and system wreckers, fork bombs) apply first to the text as it stands. Then the
// command auto-runs only if it is read whole by the strict grammar below, which dash and bash
// read the same way, and every simple command in it runs a known program with options that
// program accepts. Everything else goes to the card; the card is cheap, a wrong "auto-run" is not.
//
// The grammar (anything outside it goes to the card):
//   text       at most 4096 bytes of valid UTF-8; no control character but tab and newline (no
//              carriage return); newlines only between commands
//   line       command { op command }        op: "|" "&&" "||" ";" newline
//   command    { assignment } word { word | redirect }, redirections anywhere after the start
//   assignment LANG=, LC_*=, TZ= or TERM= followed by plain text, before the program only
//   word       a run of pieces, each one of:
//                plain characters: letters, digits, bytes >= 0x80 and _ - . / , : = + @ % ^
//                '...'  (no newline inside)
//                "..."  (no $, backquote, backslash or newline inside)
//                $NAME or ${NAME}
//                * and ? (globs)
//                ~ as the whole word's head, followed by / or nothing; elsewhere only in
//                  words without "="
//                [ or ] as a whole word (the test command)
//   redirect   [0-2] followed by one of < > >> >&1 >&2 (the descriptor glued to it), then a
//              target word of plain text (no expansion, glob or tilde); blanks may stand
//              between the operator and the target
// Not in it: backslashes, $( ), backquotes, $', $", $[, $(( )), ${...} beyond a name, &, &>, |&,
// <<, <>, >|, ( ), { }, !, #, here-documents, case, loops, functions, keywords.
//
// The allow-list: a simple command's program is a plain name (no slash, no expansion) from this
// list, with its options read as the program reads them (GNU getopt: bundled short options,
// values glued or apart, long options by any unambiguous abbreviation, "--"); an option not
// listed for the program goes to the card.
//   read and print, any word (expansions and globs too): echo ls cat head tail wc grep du stat file
//   read and print, plain words: egrep fgrep df cut diff cmp comm tr nl tac rev md5sum sha1sum
//     sha256sum sha512sum shasum uname whoami id basename dirname realpath true false sleep ps pwd
//     printf (not -v) date (only +FORMAT operands) uniq (one operand) sort (-o and -T into the
//     folder) test and [ (file and string tests) kill (signal, then positive process ids)
//     command -v/-V, python3 python node perl ruby --version
//   scripts read as text: sed (no e, w or W commands; -f not accepted; -i writes in the folder),
//     awk (no system, pipes, ENVIRON or print into a file; -f not accepted)
//   git: only subcommands that read (status log diff show blame grep ls-files rev-parse ...,
//     branch/tag/remote/stash/config in their listing forms), global -C, --no-pager, -P; no
//     option by any abbreviation that writes a file or runs a program (--output, --ext-diff,
//     --textconv, --open-files-in-pager, --exec, --upload-pack, ...)
//   find: start points, tests and printing only (no -exec, -ok, -delete, -fprint and the like)
//   file work in the folder: mkdir touch cp mv rm rmdir chmod tee, sed -i and redirections
//     ">" ">>": every written path is relative, never climbs ("..") and has no hidden name on
//     the way; a redirection may also write /dev/null
//   cd: one plain operand without hidden names; once the shell has left the folder (an absolute
//     path, "..", the home folder), later writes go to the card
//   wrappers: nice (-n N), timeout (DURATION), env (LANG/LC_*/TZ/TERM assignments), each read
//     through to the program they run
// The folder a command runs in is judged beside the text (is_blocked_folder).
//
// What auto-runs is also confined by the kernel (no_new_privs and a Landlock ruleset, see
// sandbox.hpp): the reading decides what may be tried, the kernel what can happen.
bool is_blocked_command(std::string_view command);

// The fixed rules alone, on the text as it stands (no shell reading): is_blocked_command never
// answers false where this answers true.
bool blocked_by_plain_rules(std::string_view command);

// True when a command auto-run in `folder` would write where it must not: a hidden path (as
// written or once links are resolved), a system folder, a folder the grant rules call unsafe,
// the home folder itself or one above it, or a folder that does not exist.
bool is_blocked_folder(std::string_view folder);

// The strict reading itself, for tests that hold it against real shells.
struct Word {
  std::string text;         // quotes removed; $NAME, ~ and globs kept as written
  bool expanded = false;    // holds $NAME or a leading ~
  bool glob = false;        // holds * or ?
  bool quoted = false;
  bool assignment = false;  // NAME=... with the name unquoted
};
struct Redirect {
  int fd = 1;
  std::string op;  // "<", ">", ">>", ">&"
  Word target;     // for ">&", the descriptor "1" or "2"
};
struct SimpleCommand {
  std::string op;  // what joins it to the command before: "", ";", "|", "&&", "||"
  std::vector<Word> assignments;
  std::vector<Word> words;
  std::vector<Redirect> redirects;
};
// The simple commands of `command`, or nothing when it is outside the grammar.
std::optional<std::vector<SimpleCommand>> read_strict(std::string_view command);

}  // namespace ombrix::yoyo
