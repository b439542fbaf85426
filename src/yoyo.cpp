#include "yoyo.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::yoyo {

std::atomic<bool> ENABLED{false};

namespace {

constexpr std::array<std::string_view, 4> kDeletionWords = {"rm", "unlink", "/bin/rm", "/usr/bin/rm"};
constexpr std::array<std::string_view, 4> kPrivilegeWords = {"sudo", "doas", "su", "runas"};
constexpr std::array<std::string_view, 14> kPipeIntoShell = {
    "| sh",   "|sh",   "| bash", "|bash", "| zsh",  "|zsh",        "| dash",
    "|dash",  "| fish", "|fish", "| pwsh", "|pwsh", "| powershell", "|powershell",
};
constexpr std::array<std::string_view, 53> kDangerous = {
    "rm -rf",         "rm -fr",          "rm -r ",          "rm -f ",         "rm --recursive",
    "rm --force",     "rm -rd",          " -delete",        "mkfs",           "fdisk",
    "parted",         "dd if=",          "dd of=",          "of=/dev/",       "/dev/sd",
    "/dev/disk",      "/dev/rdisk",      "/dev/nvme",       "/dev/vd",        "/dev/xvd",
    "/dev/mmcblk",    "/dev/hd",         "diskutil erase",  "diskutil reformat",
    "diskutil partitiondisk",            "wipefs",          "shred ",         "> /dev/",
    "> /etc/",        "tee /etc/",       "> /boot",         "chmod -r",       "chmod 777 /",
    "chown -r /",     "shutdown",        "reboot",          "poweroff",       "halt",
    "init 0",         "init 6",          "killall",         "pkill ",         "kill -9 -1",
    "crontab -r",     "del /f",          "del /q",          "del /s",         "rmdir /s",
    "rd /s",          "format ",         "diskpart",        "cipher /w",      "rd /q",
};
constexpr std::string_view kForkBomb = ":(){:|:&};:";

// Full Unicode lower-case mapping in the root locale, so the process locale (Turkish dotless i
// and the like) cannot change what the rules see.
std::string lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// Splits at runs of White_Space characters, dropping empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t i = 0, start = -1;
  while (i < n) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space) {
      if (start >= 0) pieces.push_back(text.substr(start, at - start));
      start = -1;
    } else if (start < 0) {
      start = at;
    }
  }
  if (start >= 0) pieces.push_back(text.substr(start));
  return pieces;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// The fixed rules, applied to the command text as it stands.
bool literal_rules(std::string_view command) {
  std::string text = lower(command);
  replace_all(text, "${ifs}", " ");
  replace_all(text, "$ifs", " ");

  const std::vector<std::string_view> words = split_whitespace(text);
  std::string normalized, compact;
  for (auto w : words) {
    if (!normalized.empty()) normalized += ' ';
    normalized += w;
    compact += w;
  }

  // Deletion with a flag that forces or recurses, anywhere after the deletion word.
  for (size_t i = 0; i < words.size(); ++i) {
    if (std::find(kDeletionWords.begin(), kDeletionWords.end(), words[i]) == kDeletionWords.end()) continue;
    for (size_t j = i + 1; j < words.size(); ++j) {
      auto w = words[j];
      if (w.starts_with('-') && (contains(w, "r") || contains(w, "f"))) return true;
    }
    break;
  }
  for (auto w : words)
    if (std::find(kPrivilegeWords.begin(), kPrivilegeWords.end(), w) != kPrivilegeWords.end()) return true;
  for (auto p : kPipeIntoShell)
    if (contains(normalized, p)) return true;
  for (auto d : kDangerous)
    if (contains(normalized, d)) return true;
  return contains(compact, kForkBomb);
}

// ---- the command as the shell reads it ----
//
// The reader follows the shell: quotes and backslashes removed, the text cut into simple
// commands at ; & | && || ( ) { } and line breaks, command and process substitutions (and what
// stands inside parameter expansions) read as commands of their own. Whatever it cannot follow
// marks the reading unreadable, and an unreadable reading is blocked.

struct Word {
  std::string text;
  bool expanded = false;  // holds a substitution, an expansion or a glob: its value is unknown
  bool quoted = false;
};

struct Redirect {
  std::string op;  // "<", ">", "<<<", ...
  Word target;
};

struct Simple {
  std::vector<Word> words;
  std::vector<Redirect> redirects;
};

struct Reading {
  std::vector<Simple> commands;
  bool unreadable = false;
};

constexpr int kMaxDepth = 24;

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char d) { return d >= '0' && d <= '9'; });
}

class ShellReader {
 public:
  ShellReader(std::string_view text, Reading& out, int depth) : s_(text), out_(out), depth_(depth) {}

  // Reads commands until `end` (0: the end of the text); false when the text ends first or the
  // reading gives up.
  bool read_list(char end) {
    if (depth_ > kMaxDepth) return fail();
    Simple current;
    auto finish = [&] {
      flush_word(current);
      if (!current.words.empty() || !current.redirects.empty()) out_.commands.push_back(std::move(current));
      current = Simple{};
    };
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (end != 0 && c == end) {
        ++i_;
        finish();
        return true;
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        flush_word(current);
        ++i_;
        continue;
      }
      if (c == '#' && !in_word_) {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        continue;
      }
      if (c == '\n' || c == ';') {
        ++i_;
        finish();
        continue;
      }
      if (c == '&') {
        if (peek(1) == '>') {  // &> and &>> redirect both outputs
          flush_word(current);
          i_ += peek(2) == '>' ? 3 : 2;
          if (!redirect_target(current, ">")) return fail();
          continue;
        }
        i_ += peek(1) == '&' ? 2 : 1;
        finish();
        continue;
      }
      if (c == '|') {
        i_ += (peek(1) == '|' || peek(1) == '&') ? 2 : 1;
        finish();
        continue;
      }
      if (c == '(' && !in_word_) {
        // Words before "(" make a function definition: code that runs later, under a name.
        if (!current.words.empty()) return fail();
        ++i_;
        finish();
        if (peek(0) == '(') {  // an arithmetic command
          ++i_;
          if (!arithmetic()) return fail();
          continue;
        }
        if (!read_list(')')) return fail();
        continue;
      }
      if (c == ')') {  // a stray one: a case pattern or an error; cut there
        ++i_;
        finish();
        continue;
      }
      if ((c == '{' || c == '}' || c == '!') && !in_word_ && (peek(1) == 0 || is_blank(peek(1)))) {
        ++i_;
        finish();
        continue;
      }
      if (c == '<' || c == '>') {
        if (peek(1) == '(') {  // a process substitution
          i_ += 2;
          if (!substitution(')')) return fail();
          word_.expanded = true;
          in_word_ = true;
          continue;
        }
        // A word of digits just before is the descriptor the redirection names.
        if (in_word_ && !word_.quoted && !word_.expanded && is_digits(word_.text)) {
          word_ = Word{};
          in_word_ = false;
        }
        flush_word(current);
        std::string op(1, c);
        ++i_;
        if (c == '<' && peek(0) == '<') {
          ++i_;
          if (peek(0) != '<') return fail();  // a here-document: its text is read from elsewhere
          ++i_;
          op = "<<<";
        } else {
          while (peek(0) == '>' || peek(0) == '|' || peek(0) == '&' || (c == '<' && peek(0) == '>')) op += s_[i_++];
        }
        if (!redirect_target(current, op)) return fail();
        continue;
      }
      if (!word_char()) return fail();
    }
    finish();
    return end == 0;
  }

 private:
  static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  char peek(size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : 0; }
  bool fail() {
    out_.unreadable = true;
    i_ = s_.size();
    return false;
  }

  void flush_word(Simple& into) {
    if (!in_word_) return;
    into.words.push_back(std::move(word_));
    word_ = Word{};
    in_word_ = false;
  }

  // The word after a redirection operator.
  bool redirect_target(Simple& into, const std::string& op) {
    while (peek(0) == ' ' || peek(0) == '\t') ++i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (is_blank(c) || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == ')' || c == '(') break;
      if (!word_char()) return false;
    }
    if (!in_word_) return false;  // nothing follows; the shell refuses it
    into.redirects.push_back(Redirect{op, std::move(word_)});
    word_ = Word{};
    in_word_ = false;
    return true;
  }

  // One character (or escape, quote, expansion) of the current word.
  bool word_char() {
    char c = s_[i_];
    const bool starts = !in_word_;
    in_word_ = true;
    if (c == '\\') {
      if (i_ + 1 >= s_.size()) {
        ++i_;
        return true;
      }
      if (s_[i_ + 1] == '\n') {  // a line continuation
        i_ += 2;
        return true;
      }
      word_.text += s_[i_ + 1];
      word_.quoted = true;
      i_ += 2;
      return true;
    }
    if (c == '\'') {
      size_t close = s_.find('\'', i_ + 1);
      if (close == std::string_view::npos) return false;
      word_.text.append(s_.substr(i_ + 1, close - i_ - 1));
      word_.quoted = true;
      i_ = close + 1;
      return true;
    }
    if (c == '"') {
      word_.quoted = true;
      ++i_;
      while (i_ < s_.size() && s_[i_] != '"') {
        char d = s_[i_];
        if (d == '\\' && i_ + 1 < s_.size()) {
          char e = s_[i_ + 1];
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            word_.text += e;
            i_ += 2;
          } else if (e == '\n') {
            i_ += 2;
          } else {
            word_.text += d;
            ++i_;
          }
        } else if (d == '$' || d == '`') {
          if (!expansion()) return false;
        } else {
          word_.text += d;
          ++i_;
        }
      }
      if (i_ >= s_.size()) return false;
      ++i_;
      return true;
    }
    if (c == '$' || c == '`') return expansion();
    if (c == '*' || c == '?' || c == '[') word_.expanded = true;  // a glob
    if (c == '{' && (s_.find(',', i_) != std::string_view::npos || s_.find("..", i_) != std::string_view::npos))
      word_.expanded = true;  // maybe a brace expansion
    // "~" and "~/..." name the home folder; "~name" another user's, which the reading cannot see.
    if (c == '~' && starts && peek(1) != '/' && peek(1) != 0 && !is_blank(peek(1))) word_.expanded = true;
    word_.text += c;
    ++i_;
    return true;
  }

  // $name, ${...}, $(...), $((...)), $'...', `...`
  bool expansion() {
    char c = s_[i_];
    word_.expanded = true;
    if (c == '`') {
      std::string inner;
      size_t j = i_ + 1;
      for (; j < s_.size() && s_[j] != '`'; ++j) {
        if (s_[j] == '\\' && j + 1 < s_.size() && (s_[j + 1] == '`' || s_[j + 1] == '$' || s_[j + 1] == '\\')) ++j;
        inner += s_[j];
      }
      if (j >= s_.size()) return false;
      i_ = j + 1;
      return nested(inner);
    }
    char next = peek(1);
    if (next == '(') {
      i_ += 2;
      if (peek(0) == '(') {
        ++i_;
        return arithmetic();
      }
      return substitution(')');
    }
    if (next == '{') {
      i_ += 2;
      if (!parameter_head()) return false;
      // The word after the operator is read as a word: its substitutions are commands too.
      while (i_ < s_.size() && s_[i_] != '}')
        if (!word_char()) return false;
      if (i_ >= s_.size()) return false;
      ++i_;
      return true;
    }
    if (next == '\'') {  // $'...': ANSI-C quoting, whose escapes can spell anything
      size_t j = i_ + 2;
      for (; j < s_.size() && s_[j] != '\''; ++j)
        if (s_[j] == '\\') ++j;
      if (j >= s_.size()) return false;
      i_ = j + 1;
      return true;
    }
    if (next == '"') {  // $"...": a translated string, read as a double-quoted one
      ++i_;
      return word_char();
    }
    ++i_;
    if (is_name_char(peek(0))) {
      while (is_name_char(peek(0))) ++i_;
    } else if (peek(0) != 0 && std::string_view("@*#?-$!").find(peek(0)) != std::string_view::npos) {
      ++i_;
    } else {
      word_.expanded = false;  // a lone "$" is itself
      word_.text += '$';
    }
    return true;
  }

  // The head of ${...}: a name or a special parameter, then nothing or an operator whose word
  // the reader reads on. Indirection, subscripts and substrings evaluate text as arithmetic,
  // where a shell may run commands hidden in a variable's value: those are unreadable.
  bool parameter_head() {
    if (peek(0) == '#' && peek(1) != '}') ++i_;  // ${#name}: a length
    if (is_name_char(peek(0)) && !std::isdigit(static_cast<unsigned char>(peek(0)))) {
      while (is_name_char(peek(0))) ++i_;
    } else if (std::isdigit(static_cast<unsigned char>(peek(0)))) {
      while (std::isdigit(static_cast<unsigned char>(peek(0)))) ++i_;
    } else if (peek(0) != 0 && std::string_view("@*#?-$").find(peek(0)) != std::string_view::npos) {
      ++i_;
    } else {
      return false;
    }
    char op = peek(0);
    if (op == '}') return true;
    if (op == ':') {
      char after = peek(1);
      if (after == '-' || after == '=' || after == '+' || after == '?') {
        i_ += 2;
        return true;
      }
      return false;  // a substring: its offsets are arithmetic
    }
    if (std::string_view("-=+?%#/^,").find(op) != std::string_view::npos) {
      ++i_;
      return true;
    }
    return false;
  }

  // $((...)) and ((...)): only numbers and operators. A name would be evaluated, and its value
  // with it, as arithmetic.
  bool arithmetic() {
    int open = 0;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ')' && open == 0) {
        if (peek(1) != ')') return false;
        i_ += 2;
        return true;
      }
      if (c == '(') ++open;
      if (c == ')') --open;
      if (!std::isdigit(static_cast<unsigned char>(c)) && std::string_view(" \t+-*/%<>=!&|^~?:,()").find(c) == std::string_view::npos)
        return false;
      ++i_;
    }
    return false;
  }

  // What stands up to the matching `end` is read as commands of their own.
  bool substitution(char end) {
    ShellReader inner(s_, out_, depth_ + 1);
    inner.i_ = i_;
    bool closed = inner.read_list(end);
    i_ = inner.i_;
    return closed;
  }

  bool nested(const std::string& text) {
    ShellReader inner(text, out_, depth_ + 1);
    return inner.read_list(0);
  }

  std::string_view s_;
  size_t i_ = 0;
  Reading& out_;
  int depth_;
  Word word_;
  bool in_word_ = false;
};

// ---- judging what the reading sees ----

// One word a program gets: its text, or unseen when only the running shell knows it.
struct Arg {
  std::string text;
  bool unseen = false;
};
using Args = std::vector<Arg>;

using Names = std::vector<std::string_view>;
bool in(const Names& set, std::string_view w) { return std::find(set.begin(), set.end(), w) != set.end(); }
bool in(std::initializer_list<std::string_view> set, std::string_view w) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

// Account and privilege tools, and the tools that enter other namespaces or roots.
const Names kPrivilege = {"sudo",  "sudoedit", "doas",    "su",      "runas",    "pkexec", "run0",
                              "systemd-run", "machinectl", "sg", "newgrp", "runuser", "setpriv", "capsh",
                              "chroot", "unshare", "nsenter", "login",  "gksu",     "gksudo", "kdesu",
                              "kdesudo", "lxsudo", "pkttyagent", "ssh-agent"};
// Shell code that runs at another time or comes from elsewhere.
const Names kCodeElsewhere = {"eval", "alias", "trap", "source", ".", "function", "hash", "enable",
                                  "let",  "at",    "batch", "parallel", "watch", "script", "flock",
                                  "chrt", "strace", "ltrace", "xterm", "x-terminal-emulator",
                                  "gnome-terminal", "konsole", "dbus-launch", "entr", "fc", "mapfile",
                                  "readarray", "complete", "compgen", "bind", "npx", "pnpx", "bunx", "uvx"};
// Programs that run code given to them (inline, from a file or from their input). Matched after
// a version suffix is dropped ("python3.11" is "python").
const Names kInterpreters = {
    "sh",     "bash",   "zsh",     "dash",  "fish",   "pwsh",   "powershell", "ksh",   "mksh",  "csh",
    "tcsh",   "ash",    "rbash",   "yash",  "posh",   "elvish", "nu",         "xonsh", "python", "pypy",
    "ipython", "bpython", "perl",  "ruby",  "irb",    "node",   "nodejs",     "deno",  "bun",   "php",
    "lua",    "luajit", "tclsh",   "wish",  "expect", "osascript", "rscript", "r",     "julia", "guile",
    "racket", "sbcl",   "clisp",   "gdb",   "lldb",   "ed",     "ex",         "vi",    "vim",   "nvim",
    "view",   "vimdiff", "emacs",  "sqlite", "psql",  "mysql",  "mariadb",    "java",  "jshell", "groovy",
    "kotlin", "scala",  "dotnet",  "swift",
    // Build and package tools run the code of project files (makefiles, package scripts, tests).
    "make",   "gmake",  "cmake",   "ninja", "meson",  "npm",    "yarn",       "pnpm",  "cargo", "go",
    "gradle", "mvn",    "ant",     "pip",   "pipx",   "poetry", "pytest",     "tox",   "nox",   "rake",
    "bundle", "composer", "just",  "scons", "bazel",  "jest",   "vitest",     "mocha", "uv"};
// Programs whose answer cannot change with the words they get: they read and print.
const Names kAnyWords = {
    "echo",  "printf", "cat",   "ls",     "dir",    "du",      "df",      "wc",      "head",    "tail",
    "grep",  "egrep",  "fgrep", "file",   "stat",    "basename", "dirname", "realpath", "readlink",
    "test",  "[",      "[[",     "true",  "false",  ":",      "pwd",     "date",    "id",      "whoami",
    "uname", "which",  "type",  "md5sum", "sha1sum", "sha224sum", "sha256sum", "sha384sum", "sha512sum",
    "b2sum", "cksum",  "sum",   "nl",     "cut",    "tr",      "rev",     "fold",    "column",  "expand",
    "unexpand", "tac", "od",    "hexdump", "strings", "diff",  "cmp",     "comm",    "join",    "paste",
    "seq",   "sleep",  "tree",   "printenv", "nproc",  "expr",    "for",     "case",
    "select", "done",  "fi",    "esac",   "in",     "jq",      "shasum",  "wait",    "exit",    "return",
    "break", "continue", "shift", "popd",  "dirs",    "read"};
// Programs that write the paths they are given.
const Names kWriters = {"tee",   "cp",    "mv",    "install", "ln",   "truncate", "touch", "mkdir", "rmdir",
                            "chmod", "chown", "chgrp", "rsync",   "sort", "uniq",     "dd",    "sed",   "cpio",
                            "unzip", "tar",   "patch", "split",   "csplit", "wget",   "curl",  "mknod", "mkfifo",
                            "shred", "rm",    "unlink", "setfacl", "chattr", "zip",   "gzip",  "xz",    "bzip2"};
// Builtins where a word holding a subscript is evaluated as arithmetic.
const Names kSubscriptBuiltins = {"printf", "read",   "unset",    "test",      "[",       "declare", "typeset",
                                      "local",  "export", "readonly", "mapfile",   "readarray", "getopts", "wait"};
// Variables that choose which programs run or what a shell or program loads.
const Names kRunVariables = {"PATH",  "HOME",     "SHELL",   "ENV",     "BASH_ENV", "IFS",     "PS1",
                                 "PS2",   "PS3",      "PS4",     "PROMPT_COMMAND", "SHELLOPTS", "BASHOPTS",
                                 "CDPATH", "GLOBIGNORE", "FPATH", "ZDOTDIR", "XDG_CONFIG_HOME", "EDITOR",
                                 "VISUAL", "PAGER",   "MANPAGER", "LESSOPEN", "LESSCLOSE", "BROWSER",
                                 "TERMINAL", "NODE_OPTIONS", "PERL5OPT", "PERL5LIB", "RUBYOPT", "RUBYLIB",
                                 "PYTHONSTARTUP", "PYTHONPATH", "PYTHONHOME", "PYTHONINSPECT"};
const Names kRunVariablePrefixes = {"LD_", "GIT_", "BASH_FUNC_", "NPM_CONFIG_", "npm_config_", "DYLD_"};

bool runs_programs_variable(std::string_view name) {
  if (in(kRunVariables, name)) return true;
  for (auto p : kRunVariablePrefixes)
    if (name.starts_with(p)) return true;
  return false;
}

// NAME=value or NAME+=value: the name, else nothing.
std::optional<std::string_view> assigned_name(std::string_view w) {
  size_t eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  std::string_view name = w.substr(0, eq);
  if (name.ends_with('+')) name.remove_suffix(1);
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])) ||
      !std::all_of(name.begin(), name.end(), is_name_char))
    return std::nullopt;
  return name;
}

// The path with "." and ".." resolved and repeated slashes folded, by text alone.
std::string clean_path(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool under(std::string_view path, std::string_view folder) {
  return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

// Paths a command must not write without a card. Absolute paths outside the user's own places
// (home, temporary and removable folders) belong to the system. A relative path that climbs out
// of its folder cannot be placed. A hidden name on the way (.bashrc, .config, .git/hooks) holds
// settings and start-up code that run later.
bool system_path(std::string_view raw) {
  const std::string path = clean_path(raw.starts_with("~") ? raw.substr(1) : raw);
  for (size_t at = 0; at < path.size(); at = path.find('/', at) == std::string::npos ? path.size() : path.find('/', at) + 1)
    if (path[at] == '.' && path.compare(at, 3, "../") != 0 && path.compare(at, std::string::npos, "..") != 0 &&
        path.compare(at, std::string::npos, ".") != 0)
      return true;
  // A program folder, the user's own (~/bin) included: what lands there runs under a plain name.
  for (size_t at = 0; at < path.size();) {
    size_t slash = path.find('/', at);
    std::string_view part = std::string_view(path).substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (part == "bin" || part == "sbin") return true;
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  if (raw.starts_with("~")) return false;  // the home folder (an assignment to HOME blocks)
  if (!path.starts_with('/')) return path == ".." || path.starts_with("../");
  for (auto harmless : {"/dev/null", "/dev/stdout", "/dev/stderr", "/dev/tty", "/dev/fd"})
    if (under(path, harmless)) return false;
  for (auto own : {"/home", "/tmp", "/var/tmp", "/mnt", "/media", "/run/user", "/dev/shm"})
    if (under(path, own) && path != own) return false;
  return true;
}

// The folders programs are installed in: an absolute program name elsewhere may be anything.
bool in_program_folder(const std::string& cleaned) {
  size_t slash = cleaned.rfind('/');
  std::string_view folder = std::string_view(cleaned).substr(0, slash);
  return in({"/bin", "/usr/bin", "/sbin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"}, folder);
}

// "python3.11" -> "python", "sqlite3" -> "sqlite".
std::string_view family(std::string_view name) {
  while (name.size() > 1 && (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '.'))
    name.remove_suffix(1);
  return name;
}

bool plain_program_name(std::string_view name) {
  if (name == "[" || name == "[[" || name == ":" || name == ".") return true;
  if (name.empty() || name[0] == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '+' || c == '-';
  });
}

bool blocked_args(Args args, int depth);
bool blocked_text(std::string_view command, int depth);

// Options of a wrapper: each takes a value or not. An option the table does not hold is unknown.
struct OptionTable {
  Names plain;        // "-i", "--ignore-environment"
  Names with_value;   // "-u" (value in the next word, or glued: "-uNAME"), "--unset" (next word or "=")
  bool value_first = false;  // a non-option value precedes the command (timeout's duration)
  Names glued = {};           // a value only glued on ("-e", "-eEOF", "--eof", "--eof=EOF")
};

// Reads a wrapper's options from args[1]; returns the index of the command it runs (args.size()
// when none), or nothing when an option is unknown or a value is unseen.
std::optional<size_t> skip_options(const Args& args, const OptionTable& table) {
  size_t k = 1;
  while (k < args.size()) {
    const Arg& a = args[k];
    if (a.unseen) return std::nullopt;
    const std::string& t = a.text;
    if (t == "--") {
      ++k;
      break;
    }
    if (t.size() < 2 || t[0] != '-') break;
    if (in(table.plain, t)) {
      ++k;
      continue;
    }
    bool matched = false;
    for (auto opt : table.glued)
      if (t == opt || (opt.starts_with("--") ? t.starts_with(std::string(opt) + "=") : t.starts_with(opt))) matched = true;
    if (matched) {
      ++k;
      continue;
    }
    for (auto opt : table.with_value) {
      if (t == opt) {
        if (k + 1 >= args.size() || args[k + 1].unseen) return std::nullopt;
        k += 2;
        matched = true;
        break;
      }
      const bool long_opt = opt.starts_with("--");
      if ((long_opt && t.starts_with(std::string(opt) + "=")) || (!long_opt && t.starts_with(opt))) {
        ++k;
        matched = true;
        break;
      }
    }
    if (!matched) {
      // Short flags run together ("-iv") when every one of them is a plain flag.
      if (t[1] != '-' && std::all_of(t.begin() + 1, t.end(), [&](char f) { return in(table.plain, std::string{'-', f}); })) {
        ++k;
        continue;
      }
      return std::nullopt;
    }
  }
  if (table.value_first) {
    if (k >= args.size() || args[k].unseen) return std::nullopt;
    ++k;
  }
  return k;
}

Args tail_from(const Args& args, size_t k) { return Args(args.begin() + static_cast<std::ptrdiff_t>(k), args.end()); }

bool any_unseen(const Args& args) {
  return std::any_of(args.begin(), args.end(), [](const Arg& a) { return a.unseen; });
}

// env: its options, then assignments, then the command.
bool blocked_env(const Args& args, int depth) {
  static const OptionTable table{{"-i", "-", "-0", "--null", "--ignore-environment", "-v", "--debug",
                                  "--default-signal", "--ignore-signal", "--block-signal", "--list-signal-handling"},
                                 {"-u", "--unset", "-C", "--chdir"}};
  auto k = skip_options(args, table);
  if (!k) return true;
  size_t at = *k;
  while (at < args.size() && !args[at].unseen && assigned_name(args[at].text)) {
    if (runs_programs_variable(*assigned_name(args[at].text))) return true;
    ++at;
  }
  if (at < args.size() && args[at].unseen) return true;
  return at < args.size() && blocked_args(tail_from(args, at), depth);
}

// xargs: runs its command with words read from its input, which the reading cannot see.
bool blocked_xargs(const Args& args, int depth) {
  static const OptionTable table{
      {"-0", "--null", "-o", "--open-tty", "-p", "--interactive", "-r", "--no-run-if-empty", "-t", "--verbose",
       "-x", "--exit", "--show-limits"},
      {"-a", "--arg-file", "-d", "--delimiter", "-E", "-I", "-L", "-n", "--max-args", "-P", "--max-procs",
       "--process-slot-var", "-s", "--max-chars"},
      false,
      {"-e", "--eof", "-i", "--replace", "-l", "--max-lines"}};
  auto k = skip_options(args, table);
  if (!k) return true;
  Args inner = *k < args.size() ? tail_from(args, *k) : Args{{"echo", false}};
  inner.push_back({"", true});
  return blocked_args(inner, depth);
}

// find: what -exec and its kind run gets the found paths, unseen; -fprint and its kind write.
bool blocked_find(const Args& args, int depth) {
  for (size_t k = 1; k < args.size(); ++k) {
    const std::string& t = args[k].text;
    if (args[k].unseen) continue;  // a name pattern or a start folder of unknown value is still only read
    if (t == "-exec" || t == "-execdir" || t == "-ok" || t == "-okdir") {
      Args inner;
      size_t j = k + 1;
      for (; j < args.size(); ++j) {
        if (!args[j].unseen && (args[j].text == ";" || args[j].text == "+")) break;
        Arg a = args[j];
        if (a.text.find("{}") != std::string::npos) a.unseen = true;
        inner.push_back(std::move(a));
      }
      if (j >= args.size() || inner.empty()) return true;
      if (blocked_args(inner, depth)) return true;
      k = j;
      continue;
    }
    if (t == "-fprint" || t == "-fprint0" || t == "-fprintf" || t == "-fls") {
      if (k + 1 >= args.size() || args[k + 1].unseen || system_path(args[k + 1].text)) return true;
    }
  }
  return false;
}

// awk: its program may run commands (system, pipes) or write files (print > file).
bool blocked_awk_program(std::string_view program) {
  if (contains(program, "system") || contains(program, "|") || contains(program, "@") || contains(program, "ENVIRON"))
    return true;
  for (size_t at = program.find("print"); at != std::string_view::npos; at = program.find("print", at + 1)) {
    size_t end = program.find_first_of(";}\n", at);
    if (program.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at).find('>') !=
        std::string_view::npos)
      return true;
  }
  return false;
}

bool blocked_awk(const Args& args) {
  static const OptionTable table{{"-P", "--posix", "-c", "--traditional", "-b", "--characters-as-bytes", "-S",
                                  "--sandbox"},
                                 {"-F", "--field-separator", "-v", "--assign"}};
  auto k = skip_options(args, table);
  // -f reads the program from a file; without a program there is nothing to read.
  if (!k || *k >= args.size() || args[*k].unseen) return true;
  return blocked_awk_program(args[*k].text);
}

// A sed script's commands: "e" runs a command, "w" and "W" write a file, "s///e" and "s///w" too.
bool blocked_sed_script(std::string_view s) {
  size_t i = 0;
  auto skip_to_line_end = [&] {
    while (i < s.size() && s[i] != '\n') ++i;
  };
  auto skip_delimited = [&](char d) -> bool {  // to the next unescaped d, past it
    while (i < s.size() && s[i] != d) {
      if (s[i] == '\\') ++i;
      ++i;
    }
    if (i >= s.size()) return false;
    ++i;
    return true;
  };
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '{' || c == '}' || c == '!' || c == ',' ||
        c == '$' || c == '~' || c == '+' || std::isdigit(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c == '/') {  // an address
      ++i;
      if (!skip_delimited('/')) return true;
      while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
      continue;
    }
    if (c == '\\') {  // an address with another delimiter
      if (i + 1 >= s.size()) return true;
      char d = s[i + 1];
      i += 2;
      if (!skip_delimited(d)) return true;
      continue;
    }
    ++i;
    if (c == 's' || c == 'y') {
      if (i >= s.size()) return true;
      char d = s[i++];
      if (d == '\\' || d == '\n') return true;
      if (!skip_delimited(d) || !skip_delimited(d)) return true;
      if (c == 's')
        while (i < s.size() && s[i] != ';' && s[i] != '\n' && s[i] != '}' && s[i] != ' ') {
          if (s[i] == 'e' || s[i] == 'w' || s[i] == 'W') return true;
          ++i;
        }
      continue;
    }
    if (c == 'e' || c == 'w' || c == 'W') return true;
    if (c == 'a' || c == 'i' || c == 'c' || c == 'r' || c == 'R' || c == 'b' || c == 't' || c == 'T' || c == ':') {
      skip_to_line_end();  // text, a file to read or a label
      continue;
    }
    if (std::string_view("=dDgGhHlnNpPqQxzF").find(c) != std::string_view::npos) continue;
    return true;
  }
  return false;
}

bool blocked_sed(const Args& args) {
  bool sandbox = false, script_given = false;
  size_t k = 1;
  for (; k < args.size(); ++k) {
    const Arg& a = args[k];
    const std::string& t = a.text;
    if (a.unseen) return true;
    if (t == "--") {
      ++k;
      break;
    }
    if (t.size() < 2 || t[0] != '-') break;
    if (t == "--sandbox") {
      sandbox = true;
    } else if (t == "-e" || t == "--expression") {
      if (k + 1 >= args.size() || args[k + 1].unseen) return true;
      script_given = true;
      if (blocked_sed_script(args[++k].text)) return true;
    } else if (t.starts_with("--expression=")) {
      script_given = true;
      if (blocked_sed_script(std::string_view(t).substr(13))) return true;
    } else if (t.starts_with("-e")) {
      script_given = true;
      if (blocked_sed_script(std::string_view(t).substr(2))) return true;
    } else if (t == "-l" || t == "--line-length") {
      ++k;
    } else if (t.starts_with("-i") || t.starts_with("--in-place") || t.starts_with("--line-length=") ||
               in({"-n", "--quiet", "--silent", "-E", "-r", "--regexp-extended", "-s", "--separate", "-u",
                   "--unbuffered", "-z", "--null-data", "--posix", "--debug", "--follow-symlinks"},
                  t) ||
               (t[1] != '-' && std::all_of(t.begin() + 1, t.end(), [](char f) { return std::string_view("nErsuz").find(f) != std::string_view::npos; }))) {
      continue;
    } else {
      return true;  // -f reads the script from a file; anything else is not known
    }
  }
  if (!script_given) {
    if (k >= args.size() || args[k].unseen) return true;
    if (blocked_sed_script(args[k].text) && !sandbox) return true;
    ++k;
  }
  for (; k < args.size(); ++k)
    if (args[k].unseen || system_path(args[k].text)) return true;
  (void)sandbox;
  return false;
}

// git: options that define what runs, and subcommands that run or delete.
bool blocked_git(const Args& args) {
  size_t k = 1;
  for (; k < args.size(); ++k) {
    const Arg& a = args[k];
    if (a.unseen) return true;
    const std::string& t = a.text;
    if (t.empty() || t[0] != '-') break;
    if (in({"-C", "--git-dir", "--work-tree", "--namespace", "--super-prefix"}, t)) {
      if (k + 1 >= args.size() || args[k + 1].unseen) return true;
      ++k;
      continue;
    }
    if (t.starts_with("--git-dir=") || t.starts_with("--work-tree=") || t.starts_with("--namespace=") ||
        t.starts_with("--list-cmds="))
      continue;
    if (in({"-p", "--paginate", "-P", "--no-pager", "--bare", "--no-replace-objects", "--literal-pathspecs",
            "--glob-pathspecs", "--noglob-pathspecs", "--icase-pathspecs", "--no-optional-locks", "--version",
            "--help", "-v", "-h", "--html-path", "--man-path", "--info-path", "--exec-path"},
           t))
      continue;
    return true;  // -c and --config-env define aliases and programs; anything else is not known
  }
  if (k >= args.size()) return false;
  const std::string sub = lower(args[k].text);
  if (in({"clean", "filter-branch", "filter-repo", "bisect", "submodule", "daemon", "instaweb", "send-email",
          "difftool", "mergetool", "credential", "p4", "svn", "cvsimport", "archimport", "quiltimport"},
         sub))
    return true;
  for (size_t j = k; j < args.size(); ++j) {
    const std::string t = lower(args[j].text);
    if (t == "clean") return true;
    for (auto runs : {"--exec", "-x", "--extcmd", "--upload-pack", "--receive-pack", "--open-files-in-pager",
                      "-o", "--config", "--template", "--ext-diff", "--textconv", "--filter"})
      if (t == runs || t.starts_with(std::string(runs) + "=") || (std::string_view(runs).size() == 2 && t.starts_with(runs)))
        return true;
  }
  if (sub == "config") {
    for (size_t j = k + 1; j < args.size(); ++j)
      if (in({"-l", "--list", "--get", "--get-all", "--get-regexp", "--get-urlmatch"}, args[j].text)) return false;
    return true;
  }
  return false;
}

// A number as the shell and kill read it: "-01", "-0x1", "+1" and the like.
bool negative_number(std::string_view t) {
  if (!t.starts_with('-') || t.size() < 2) return false;
  t.remove_prefix(1);
  return std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == 'x' || c == 'X'; }) &&
         std::isdigit(static_cast<unsigned char>(t[0]));
}

// kill: a negative target is a process group (-1: every process of the user).
bool blocked_kill(const Args& args) {
  size_t k = 1;
  bool signal_given = false;
  for (; k < args.size(); ++k) {
    const std::string& t = args[k].text;
    if (t == "--") {
      ++k;
      break;
    }
    if (in({"-l", "-L", "--list", "--table"}, t)) return false;
    if (t == "-s" || t == "-n" || t == "--signal") {
      ++k;
      signal_given = true;
      continue;
    }
    if (!signal_given && t.size() > 1 && t[0] == '-') {  // -KILL, -9, -SIGKILL: the signal
      signal_given = true;
      continue;
    }
    break;
  }
  for (; k < args.size(); ++k)
    if (args[k].text.starts_with('-')) return true;
  return false;
}

// Options of archive and transfer tools that run a program of their choosing.
bool runs_through_option(std::string_view program, const Args& args) {
  struct Entry {
    std::string_view program;
    Names options;
  };
  static const Entry table[] = {
      {"tar", {"--to-command", "-I", "--use-compress-program", "--checkpoint-action", "--info-script", "-F",
               "--new-volume-script", "--rsh-command", "--rmt-command"}},
      {"zip", {"-T", "-TT", "--unzip-command", "--test"}},
      {"rsync", {"-e", "--rsh", "--rsync-path"}},
      {"ssh", {"-o", "-F"}},
      {"scp", {"-o", "-F", "-S"}},
      {"sftp", {"-o", "-F", "-S", "-D"}},
      {"man", {"-P", "--pager", "-H", "--html"}},
      {"make", {"--eval", "-E"}},
      {"rg", {"--pre"}},
  };
  // crontab installs code that runs later; only listing the table is reading.
  if (program == "crontab") return !(args.size() == 2 && args[1].text == "-l");
  for (const auto& e : table) {
    if (e.program != program) continue;
    for (size_t k = 1; k < args.size(); ++k)
      for (auto o : e.options) {
        const std::string& t = args[k].text;
        if (t == o || t.starts_with(std::string(o) + "=") || (o.size() == 2 && t.starts_with(o))) return true;
      }
  }
  return false;
}

bool blocked_args(Args args, int depth) {
  if (depth > kMaxDepth || args.empty()) return depth > kMaxDepth;
  const Arg& program_word = args[0];
  if (program_word.unseen) return true;
  std::string program;
  if (program_word.text.find('/') != std::string::npos) {
    // Only a program folder of the system says what an absolute name runs; a relative one
    // depends on the folder and on what earlier commands put there.
    if (!program_word.text.starts_with('/')) return true;
    const std::string cleaned = clean_path(program_word.text);
    if (!in_program_folder(cleaned)) return true;
    program = lower(cleaned.substr(cleaned.rfind('/') + 1));
  } else {
    if (!plain_program_name(program_word.text)) return true;
    program = lower(program_word.text);
  }

  // The fixed rules on the command as it will run, with the program's plain name.
  std::string plain = program;
  for (size_t k = 1; k < args.size(); ++k) plain += " " + (args[k].unseen ? std::string("$") : args[k].text);
  if (literal_rules(plain)) return true;
  for (const auto& a : args) {
    std::string_view t = a.text;
    size_t slash = t.rfind('/');
    if (in(kPrivilege, lower(slash == std::string_view::npos ? t : t.substr(slash + 1)))) return true;
  }

  if (in(kPrivilege, program) || in(kCodeElsewhere, program)) return true;
  if (program == "exec") return args.size() > 1;
  if (in(kInterpreters, family(program)) || in(kInterpreters, program)) {
    // Only asking for its version or help runs no code.
    if (args.size() < 2) return true;
    for (size_t k = 1; k < args.size(); ++k) {
      const std::string& t = args[k].text;
      if (args[k].unseen || !(t == "--version" || t == "--help" || (t == "-V" && family(program) == "python")))
        return true;
    }
    return false;
  }
  if (program == "busybox") return args.size() > 1 && blocked_args(tail_from(args, 1), depth + 1);
  if (in({"nohup", "builtin", "coproc", "unbuffer", "time", "command", "nice", "timeout", "stdbuf", "setsid", "ionice",
          "taskset"},
         program)) {
    static const std::pair<std::string_view, OptionTable> wrappers[] = {
        {"nohup", {{}, {}}},
        {"builtin", {{}, {}}},
        {"coproc", {{}, {}}},
        {"unbuffer", {{"-p"}, {}}},
        {"time", {{"-p", "-v", "--verbose", "--portability", "-a", "--append", "-q", "--quiet"},
                  {"-f", "--format", "-o", "--output"}}},
        {"command", {{"-p"}, {}}},
        {"nice", {{}, {"-n", "--adjustment"}}},
        {"timeout", {{"--preserve-status", "--foreground", "-v", "--verbose"}, {"-s", "--signal", "-k", "--kill-after"}, true}},
        {"stdbuf", {{}, {"-i", "-o", "-e", "--input", "--output", "--error"}}},
        {"setsid", {{"-c", "--ctty", "-f", "--fork", "-w", "--wait"}, {}}},
        {"ionice", {{"-t", "--ignore"}, {"-c", "--class", "-n", "--classdata"}}},
        {"taskset", {{"-a", "--all-tasks"}, {"-c", "--cpu-list"}, false}},
    };
    if (program == "command" && args.size() > 1 && (args[1].text == "-v" || args[1].text == "-V")) return false;
    for (const auto& [name, table] : wrappers) {
      if (name != program) continue;
      OptionTable t = table;
      Args checked = args;
      // nice's -N and taskset's mask are values standing alone.
      if (program == "nice" && checked.size() > 1 && negative_number(checked[1].text)) checked.erase(checked.begin() + 1);
      if (program == "taskset" && checked.size() > 1 && !checked[1].text.starts_with('-')) t.value_first = true;
      auto k = skip_options(checked, t);
      if (!k) return true;
      for (size_t j = 1; j < *k; ++j)
        if (program == "time" && (checked[j].text.starts_with("-o") || checked[j].text.starts_with("--output")) &&
            j + 1 < *k && system_path(checked[j + 1].text))
          return true;
      return *k < checked.size() && blocked_args(tail_from(checked, *k), depth + 1);
    }
  }
  if (program == "env") return blocked_env(args, depth + 1);
  if (program == "xargs") return blocked_xargs(args, depth + 1);
  if (program == "find") {
    if (blocked_find(args, depth + 1)) return true;
    args.erase(std::remove_if(args.begin() + 1, args.end(), [](const Arg& a) { return a.unseen; }), args.end());
  }
  if (in({"awk", "gawk", "mawk", "nawk", "original-awk"}, program) && blocked_awk(args)) return true;
  if (program == "sed" && blocked_sed(args)) return true;
  if (program == "git" && blocked_git(args)) return true;
  if (program == "kill" && blocked_kill(args)) return true;
  if (runs_through_option(program, args)) return true;
  if (in(kWriters, program))
    for (size_t k = 1; k < args.size(); ++k) {
      std::string_view t = args[k].text;
      size_t eq = t.find('=');
      if (system_path(t) || (eq != std::string_view::npos && system_path(t.substr(eq + 1)))) return true;
    }
  if (in(kSubscriptBuiltins, program))
    for (size_t k = 1; k < args.size(); ++k)
      if (args[k].text.find('[') != std::string::npos) return true;
  if (in({"declare", "typeset", "local", "export", "readonly"}, program))
    for (size_t k = 1; k < args.size(); ++k) {
      const std::string& t = args[k].text;
      if (args[k].unseen) return true;
      if (t.starts_with('-') && t.find_first_of("ifn") != std::string::npos) return true;  // integer, function, name ref
      auto name = assigned_name(t);
      if (runs_programs_variable(name ? *name : std::string_view(t))) return true;
    }
  if (program == "cd" || program == "pushd")
    for (size_t k = 1; k < args.size(); ++k)  // later relative paths would land where the reading cannot see
      if (args[k].unseen || system_path(args[k].text) || args[k].text.find("..") != std::string::npos) return true;
  if (program == "[[")
    for (const auto& a : args)
      if (in({"-eq", "-ne", "-lt", "-le", "-gt", "-ge", "-v"}, a.text)) return true;  // arithmetic operands
  if (program == "printf")
    for (size_t k = 1; k < args.size(); ++k)
      if (args[k].text == "-v") return true;
  // A word that only the running shell knows is harmless only to a program that merely reads.
  if (any_unseen(tail_from(args, 1)) && !in(kAnyWords, program)) return true;
  return false;
}

bool blocked_simple(const Simple& c, int depth) {
  const Names kReserved = {"!", "{", "}", "if", "then", "else", "elif", "while", "until", "do"};
  for (const auto& r : c.redirects) {
    const bool writes = r.op.find('>') != std::string::npos;
    if (!writes) continue;
    if (r.op.find('&') != std::string::npos && (is_digits(r.target.text) || r.target.text == "-")) continue;
    if (r.target.expanded || system_path(r.target.text)) return true;
    if (literal_rules(r.op + " " + r.target.text)) return true;
  }
  const auto& w = c.words;
  size_t at = 0;
  while (at < w.size()) {
    if (!w[at].quoted && in(kReserved, w[at].text)) {
      ++at;
      continue;
    }
    auto name = assigned_name(w[at].text);
    if (!name) break;
    if (runs_programs_variable(*name)) return true;
    ++at;
  }
  if (at >= w.size()) return false;
  Args args;
  for (size_t k = at; k < w.size(); ++k) args.push_back({w[k].text, w[k].expanded});
  return blocked_args(std::move(args), depth);
}

bool blocked_text(std::string_view command, int depth) {
  if (depth > kMaxDepth) return true;
  if (literal_rules(command)) return true;
  Reading reading;
  ShellReader reader(command, reading, depth);
  if (!reader.read_list(0) || reading.unreadable) return true;
  for (const auto& c : reading.commands)
    if (blocked_simple(c, depth)) return true;
  return false;
}

}  // namespace

bool is_blocked_command(std::string_view command) { return blocked_text(command, 0); }

bool blocked_by_plain_rules(std::string_view command) { return literal_rules(command); }

}  // namespace ombrix::yoyo
