#include "yoyo.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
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
// A reading of the command that follows the shell: quotes and backslashes removed, the text cut
// into simple commands at ; & | && || ( ) { } and line breaks, command and process
// substitutions (and what stands inside parameter expansions) read as commands of their own.
// What the reading cannot see through counts as blocked: a blocked command only falls back to
// the consent card, so reading too much into a command is cheap and too little is the fault.

struct Word {
  std::string text;
  bool expanded = false;  // holds a substitution, an expansion or a glob: its value is unknown
  bool quoted = false;
};

struct Simple {
  std::vector<Word> words;
  std::vector<std::string> redirects;  // "> target", "< target"
  bool piped_in = false;
  bool here_doc = false;  // reads a here-document or a here-string
  bool process_substitution = false;
};

struct Reading {
  std::vector<Simple> commands;
  bool opaque = false;  // something the reading cannot follow (unbalanced, too deep)
};

constexpr int kMaxDepth = 24;

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

class ShellReader {
 public:
  ShellReader(std::string_view text, Reading& out, int depth) : s_(text), out_(out), depth_(depth) {}

  // Reads commands until `end` (0: the end of the text); false when the text ends first or the
  // reading gives up.
  bool read_list(char end) {
    if (depth_ > kMaxDepth) return fail();
    Simple current;
    auto finish = [&](bool piped_next) {
      flush_word(current);
      if (!current.words.empty() || !current.redirects.empty()) out_.commands.push_back(std::move(current));
      current = Simple{};
      current.piped_in = piped_next;
    };
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (end != 0 && c == end) {
        ++i_;
        finish(false);
        return true;
      }
      if (c == ' ' || c == '\t') {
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
        finish(false);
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
        finish(false);
        continue;
      }
      if (c == '|') {
        if (peek(1) == '|') {
          i_ += 2;
          finish(false);
        } else {
          i_ += peek(1) == '&' ? 2 : 1;
          finish(true);
        }
        continue;
      }
      if (c == '(' && !in_word_) {
        ++i_;
        finish(false);
        if (!read_list(')')) return fail();
        continue;
      }
      if (c == ')') {  // a stray one: a case pattern or an error; cut there
        ++i_;
        finish(false);
        continue;
      }
      if ((c == '{' || c == '}' || c == '!') && !in_word_ && (peek(1) == 0 || is_blank(peek(1)))) {
        ++i_;
        finish(false);
        continue;
      }
      if (c == '<' || c == '>') {
        if (peek(1) == '(') {  // a process substitution
          i_ += 2;
          current.process_substitution = true;
          if (!substitution(')')) return fail();
          word_.expanded = true;
          in_word_ = true;
          continue;
        }
        // A word of digits just before is the descriptor the redirection names.
        if (in_word_ && !word_.quoted && !word_.expanded && !word_.text.empty() &&
            std::all_of(word_.text.begin(), word_.text.end(), [](char d) { return d >= '0' && d <= '9'; })) {
          word_ = Word{};
          in_word_ = false;
        }
        flush_word(current);
        std::string op(1, c);
        ++i_;
        if (c == '<' && peek(0) == '<') {
          ++i_;
          current.here_doc = true;
          if (peek(0) == '<' || peek(0) == '-') ++i_;
        } else {
          while (peek(0) == '>' || peek(0) == '|' || peek(0) == '&' || (c == '<' && peek(0) == '>')) ++i_;
        }
        if (!redirect_target(current, op)) return fail();
        continue;
      }
      if (!word_char()) return fail();
    }
    finish(false);
    return end == 0;
  }

 private:
  static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
  char peek(size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : 0; }
  bool fail() {
    out_.opaque = true;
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
    if (!in_word_) return true;  // nothing follows; the shell refuses it
    into.redirects.push_back(op + " " + word_.text);
    if (word_.expanded) into.redirects.push_back(op + " $");
    word_ = Word{};
    in_word_ = false;
    return true;
  }

  // One character (or escape, quote, expansion) of the current word.
  bool word_char() {
    char c = s_[i_];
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
      if (peek(0) == '(') {  // arithmetic: read what stands inside as commands too
        ++i_;
        if (!substitution(')')) return false;
        if (peek(0) != ')') return false;
        ++i_;
        return true;
      }
      return substitution(')');
    }
    if (next == '{') {
      i_ += 2;
      return substitution('}');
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

constexpr std::array<std::string_view, 18> kShells = {
    "sh",  "bash", "zsh",  "dash",  "fish", "pwsh", "powershell", "ksh",  "mksh",
    "csh", "tcsh", "ash",  "rbash", "yash", "posh", "busybox",    "elvish", "nu",
};
constexpr std::array<std::string_view, 7> kPrivilege = {"sudo", "doas", "su", "runas", "pkexec", "sudoedit", "run0"};
constexpr std::array<std::string_view, 3> kDeleters = {"rm", "unlink", "shred"};
constexpr std::array<std::string_view, 22> kWrappers = {
    "env",    "nice",   "nohup",  "time",    "timeout", "xargs", "exec",  "command", "builtin", "stdbuf", "setsid",
    "ionice", "chrt",   "taskset", "strace", "ltrace",  "watch", "flock", "unbuffer", "then",   "do",     "coproc",
};
constexpr std::array<std::string_view, 12> kReserved = {"!",  "{",     "}",    "if",   "then",  "else",
                                                        "elif", "while", "until", "do", "function", "time"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view w) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

// The program's name as the shell finds it: the last component of a path, lower-cased.
std::string base_name(const std::string& word) {
  std::string_view w = word;
  while (w.size() > 1 && w.back() == '/') w.remove_suffix(1);
  size_t slash = w.rfind('/');
  if (slash != std::string_view::npos && slash + 1 < w.size()) w = w.substr(slash + 1);
  return lower(w);
}

bool is_assignment(const Word& w) {
  size_t eq = w.text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  return std::all_of(w.text.begin(), w.text.begin() + static_cast<std::ptrdiff_t>(eq), is_name_char) &&
         !std::isdigit(static_cast<unsigned char>(w.text[0]));
}

bool blocked_reading(const Reading& reading, int depth);
bool blocked_text(std::string_view command, int depth);

bool blocked_simple(const Simple& c, size_t from, int depth) {
  const auto& w = c.words;
  size_t at = from;
  while (at < w.size() && (is_assignment(w[at]) || (!w[at].quoted && one_of(kReserved, w[at].text)))) ++at;
  if (at >= w.size()) return false;
  const Word& name = w[at];
  // A command name the reading cannot know.
  if (name.expanded) return true;
  const std::string program = base_name(name.text);
  if (program == "eval") return true;

  // The fixed rules on the command as the shell will run it, with and without paths.
  std::string plain, named;
  for (size_t k = at; k < w.size(); ++k) {
    plain += w[k].text + " ";
    named += base_name(w[k].text) + " ";
  }
  for (const auto& r : c.redirects) plain += r + " ";
  if (literal_rules(plain) || literal_rules(named)) return true;

  bool any_expanded = false;
  for (size_t k = at; k < w.size(); ++k) {
    const std::string b = base_name(w[k].text);
    if (one_of(kPrivilege, b)) return true;
    any_expanded = any_expanded || w[k].expanded;
  }
  if (one_of(kDeleters, program) && any_expanded) return true;

  if (one_of(kShells, program) || program == "source" || program == ".") {
    if (c.piped_in || c.here_doc || c.process_substitution) return true;
    for (size_t k = at + 1; k < w.size(); ++k) {
      const std::string& opt = w[k].text;
      if (opt.size() > 1 && opt[0] == '-' && opt[1] != '-' && opt.find('c') != std::string::npos) {
        // sh -c TEXT: TEXT is the command that runs.
        if (k + 1 >= w.size() || w[k + 1].expanded) return true;
        if (blocked_text(w[k + 1].text, depth + 1)) return true;
      }
    }
  }
  if (program == "find") {
    for (size_t k = at + 1; k + 1 < w.size(); ++k) {
      const std::string& opt = w[k].text;
      if (opt != "-exec" && opt != "-execdir" && opt != "-ok" && opt != "-okdir") continue;
      const std::string run = base_name(w[k + 1].text);
      if (w[k + 1].expanded || one_of(kDeleters, run) || run == "rmdir" || one_of(kShells, run)) return true;
    }
  }
  if (program == "git") {
    // Global options may take values ("-C dir"), so any word "clean" counts as the subcommand.
    for (size_t k = at + 1; k < w.size(); ++k)
      if (lower(w[k].text) == "clean") return true;
    if (at + 1 < w.size() && w[at + 1].expanded) return true;
  }
  if (program == "kill") {
    for (size_t k = at + 1; k < w.size(); ++k)
      if (w[k].text == "-1" || w[k].expanded) return true;  // -1 is every process of the user
  }
  if (one_of(kWrappers, program) && at + 1 < w.size()) {
    // The command the wrapper runs: past its options, assignments and numbers.
    size_t k = at + 1;
    while (k < w.size() && !w[k].expanded &&
           (w[k].text.starts_with("-") || is_assignment(w[k]) ||
            std::all_of(w[k].text.begin(), w[k].text.end(), [](char d) { return std::isdigit(static_cast<unsigned char>(d)) || d == '.' || d == 's' || d == 'm' || d == 'h'; })))
      ++k;
    if (k < w.size() && blocked_simple(c, k, depth)) return true;
  }
  return false;
}

bool blocked_reading(const Reading& reading, int depth) {
  if (reading.opaque) return true;
  for (const auto& c : reading.commands)
    if (blocked_simple(c, 0, depth)) return true;
  return false;
}

bool blocked_text(std::string_view command, int depth) {
  if (depth > kMaxDepth) return true;
  if (literal_rules(command)) return true;
  Reading reading;
  ShellReader reader(command, reading, depth);
  if (!reader.read_list(0)) return true;
  return blocked_reading(reading, depth);
}

}  // namespace

bool is_blocked_command(std::string_view command) { return blocked_text(command, 0); }

bool blocked_by_plain_rules(std::string_view command) { return literal_rules(command); }

}  // namespace ombrix::yoyo
