#include "yoyo.hpp"

#include "grants.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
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

// ---- the strict reading ----

constexpr std::size_t kMaxText = 4096;
constexpr int kMaxDepth = 4;

bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char d) { return d >= '0' && d <= '9'; });
}
bool in(std::initializer_list<std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}
// Characters that stand for themselves, unquoted, in every shell.
bool plain_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80 ||
         std::string_view("_-./,:=+@%^").find(c) != std::string_view::npos;
}
bool ends_word(char c) { return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>'; }

bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

class StrictReader {
 public:
  explicit StrictReader(std::string_view s) : s_(s) {}

  std::optional<std::vector<SimpleCommand>> read() {
    if (s_.size() > kMaxText || !valid_utf8(s_)) return std::nullopt;
    for (char c : s_)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return std::nullopt;
    std::vector<SimpleCommand> out;
    SimpleCommand current;
    auto finish = [&](std::string_view next_op) {
      if (current.words.empty()) return false;  // an empty command, or redirections or assignments alone
      out.push_back(std::move(current));
      current = SimpleCommand{};
      current.op = std::string(next_op);
      return true;
    };
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t') {
        ++i_;
        continue;
      }
      if (c == '\n' || c == ';') {
        if (!finish(";")) return std::nullopt;
        ++i_;
        continue;
      }
      if (c == '&') {
        if (peek(1) != '&' || !finish("&&")) return std::nullopt;
        i_ += 2;
        continue;
      }
      if (c == '|') {
        if (peek(1) == '&') return std::nullopt;
        const bool either = peek(1) == '|';
        if (!finish(either ? "||" : "|")) return std::nullopt;
        i_ += either ? 2 : 1;
        continue;
      }
      if (c >= '0' && c <= '2' && (peek(1) == '>' || peek(1) == '<')) {
        ++i_;
        if (!redirect(current, c - '0')) return std::nullopt;
        continue;
      }
      if (c == '>' || c == '<') {
        if (!redirect(current, c == '>' ? 1 : 0)) return std::nullopt;
        continue;
      }
      auto w = word();
      if (!w) return std::nullopt;
      // A word of digits glued to a redirection names a descriptor in one shell and not another.
      if (i_ < s_.size() && (s_[i_] == '<' || s_[i_] == '>') && is_digits(w->text)) return std::nullopt;
      if (current.words.empty() && w->assignment) {
        current.assignments.push_back(std::move(*w));
        continue;
      }
      current.words.push_back(std::move(*w));
    }
    if (!finish("")) return std::nullopt;
    return out;
  }

 private:
  char peek(size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : 0; }

  // At '<' or '>' (a descriptor digit already taken).
  bool redirect(SimpleCommand& into, int fd) {
    Redirect r;
    r.fd = fd;
    if (s_[i_] == '<') {
      if (fd != 0) return false;
      ++i_;
      if (peek(0) == '<' || peek(0) == '>' || peek(0) == '&' || peek(0) == '(') return false;
      r.op = "<";
    } else {
      if (fd == 0) return false;
      ++i_;
      if (peek(0) == '>') {
        ++i_;
        r.op = ">>";
      } else if (peek(0) == '&') {
        // Only the other output: 2>&1, >&2.
        if ((peek(1) != '1' && peek(1) != '2') || (peek(2) != 0 && !ends_word(peek(2)))) return false;
        r.op = ">&";
        r.target.text = std::string(1, peek(1));
        i_ += 2;
        into.redirects.push_back(std::move(r));
        return true;
      } else {
        r.op = ">";
      }
      if (peek(0) == '|' || peek(0) == '(' || peek(0) == '&') return false;
    }
    while (peek(0) == ' ' || peek(0) == '\t') ++i_;
    if (i_ >= s_.size() || ends_word(s_[i_])) return false;
    auto w = word();
    // The shells differ on expanding a redirection's target: only plain text.
    if (!w || w->expanded || w->glob) return false;
    r.target = std::move(*w);
    into.redirects.push_back(std::move(r));
    return true;
  }

  std::optional<Word> word() {
    Word w;
    const size_t start = i_;
    bool quoted_before_eq = false, seen_eq = false, inner_tilde = false;
    while (i_ < s_.size() && !ends_word(s_[i_])) {
      const char c = s_[i_];
      if (c == '\'' || c == '"') {
        // Taken as plain text: nothing inside either quote may mean anything to a shell.
        const std::string_view refused = c == '\'' ? std::string_view("\n") : std::string_view("$`\\\n");
        size_t close = s_.find(c, i_ + 1);
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view inside = s_.substr(i_ + 1, close - i_ - 1);
        if (inside.find_first_of(refused) != std::string_view::npos) return std::nullopt;
        w.text.append(inside);
        w.quoted = true;
        if (!seen_eq) quoted_before_eq = true;
        i_ = close + 1;
        continue;
      }
      if (c == '$') {
        // $NAME or ${NAME}, nothing else.
        size_t at = i_ + 1;
        const bool braced = peek(1) == '{';
        if (braced) ++at;
        if (at >= s_.size() || !is_name_start(s_[at])) return std::nullopt;
        size_t end = at;
        while (end < s_.size() && is_name_char(s_[end])) ++end;
        if (braced) {
          if (end >= s_.size() || s_[end] != '}') return std::nullopt;
          ++end;
        }
        w.text.append(s_.substr(i_, end - i_));
        w.expanded = true;
        if (!seen_eq) quoted_before_eq = true;
        i_ = end;
        continue;
      }
      if (c == '~') {
        // At the word's head, followed by a slash or nothing, the home folder in every shell;
        // elsewhere itself, but in words that look like assignments, which bash expands.
        if (i_ == start) {
          if (peek(1) != 0 && peek(1) != '/' && !ends_word(peek(1))) return std::nullopt;
          w.expanded = true;
        } else {
          inner_tilde = true;
        }
        w.text += c;
        ++i_;
        continue;
      }
      if (c == '*' || c == '?') {
        w.text += c;
        w.glob = true;
        ++i_;
        continue;
      }
      if (c == '[' || c == ']') {
        // Alone, a bracket is itself in every shell; inside a word it opens a pattern the shells read apart.
        if (i_ != start || (peek(1) != 0 && !ends_word(peek(1)))) return std::nullopt;
        w.text += c;
        ++i_;
        continue;
      }
      if (!plain_char(c)) return std::nullopt;
      if (c == '=' && !seen_eq) {
        seen_eq = true;
        const std::string_view name = s_.substr(start, i_ - start);
        w.assignment = !quoted_before_eq && !name.empty() && is_name_start(name[0]) &&
                       std::all_of(name.begin(), name.end(), is_name_char);
      }
      w.text += c;
      ++i_;
    }
    if (inner_tilde && seen_eq) return std::nullopt;
    return w;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// ---- programs and their options ----

enum class Val { None, Required, Optional };
struct LongOpt {
  std::string_view name;
  Val val = Val::None;
};

// How a program reads its options, as GNU getopt_long does: bundled short flags, a short option's
// value glued or in the next word, long options by any unambiguous abbreviation, values after "="
// or in the next word, options anywhere before "--".
struct Spec {
  std::string_view flags;   // short options without a value
  std::string_view valued;  // short options that take one
  std::vector<LongOpt> longs;
  bool numeric = false;     // -NUM (head -5, grep -3)
  std::string_view glued;  // short options whose value, optional, is only ever glued on (sed -i)
};

struct Opt {
  std::string name;  // "-x" or "--full-name"
  std::optional<std::string> value;
  bool value_expanded = false;
};
struct Parsed {
  std::vector<Opt> opts;
  std::vector<const Word*> operands;
  bool has(std::initializer_list<std::string_view> names) const {
    for (const auto& o : opts)
      if (in(names, o.name)) return true;
    return false;
  }
};

std::optional<Parsed> parse_options(const Spec& spec, const std::vector<Word>& args, size_t from) {
  Parsed p;
  bool ended = false;
  for (size_t k = from; k < args.size(); ++k) {
    const Word& a = args[k];
    const std::string& t = a.text;
    if (ended || a.expanded || a.glob || t.size() < 2 || t[0] != '-') {
      p.operands.push_back(&a);
      continue;
    }
    if (t == "--") {
      ended = true;
      continue;
    }
    if (t[1] == '-') {
      const size_t eq = t.find('=');
      const std::string typed = t.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const LongOpt* hit = nullptr;
      int matches = 0;
      for (const auto& l : spec.longs) {
        if (l.name == typed) {
          hit = &l;
          matches = 1;
          break;
        }
        if (!typed.empty() && l.name.starts_with(typed)) {
          hit = &l;
          ++matches;
        }
      }
      if (matches != 1) return std::nullopt;  // unknown or ambiguous
      Opt o{"--" + std::string(hit->name), std::nullopt};
      if (eq != std::string::npos) {
        if (hit->val == Val::None) return std::nullopt;
        o.value = t.substr(eq + 1);
      } else if (hit->val == Val::Required) {
        if (k + 1 >= args.size()) return std::nullopt;
        o.value = args[++k].text;
        o.value_expanded = args[k].expanded || args[k].glob;
      }
      p.opts.push_back(std::move(o));
      continue;
    }
    if (spec.numeric && is_digits(std::string_view(t).substr(1))) {
      p.opts.push_back({"-NUM", t.substr(1)});
      continue;
    }
    for (size_t j = 1; j < t.size(); ++j) {
      const char f = t[j];
      if (spec.flags.find(f) != std::string_view::npos) {
        p.opts.push_back({std::string("-") + f, std::nullopt});
        continue;
      }
      if (spec.glued.find(f) != std::string_view::npos) {
        p.opts.push_back({std::string("-") + f, t.substr(j + 1)});
        break;
      }
      if (spec.valued.find(f) == std::string_view::npos) return std::nullopt;
      Opt o{std::string("-") + f, std::nullopt};
      if (j + 1 < t.size()) {
        o.value = t.substr(j + 1);
      } else {
        if (k + 1 >= args.size()) return std::nullopt;
        o.value = args[++k].text;
        o.value_expanded = args[k].expanded || args[k].glob;
      }
      p.opts.push_back(std::move(o));
      break;
    }
  }
  return p;
}

// A path a command may write without a card: beneath its folder, named plainly. Nothing
// absolute, nothing climbing out, no hidden name on the way (start-up files, settings, hooks).
bool folder_path(std::string_view path, bool glob_ok) {
  if (path.empty() || path.starts_with('/') || path.starts_with('-')) return false;
  for (size_t at = 0; at <= path.size();) {
    size_t slash = std::min(path.find('/', at), path.size());
    std::string_view part = path.substr(at, slash - at);
    if (part.starts_with('.') && part != ".") return false;
    if (!glob_ok && part.find_first_of("*?[") != std::string_view::npos) return false;
    at = slash + 1;
  }
  return true;
}
bool writable_word(const Word& w, bool glob_ok = true) { return !w.expanded && (glob_ok || !w.glob) && folder_path(w.text, glob_ok); }

// Where the commands so far have left the shell: inside the folder, or somewhere a relative
// write would land outside it.
struct LineState {
  bool moved_out = false;
};

bool blocked_words(const std::vector<Word>& w, size_t at, LineState& st, int depth);

const Spec kLs{"aAbBcCdfFgGhHiklLmnNopqQrRsStuUvxXZ1", "ITw",
               {{"all"}, {"almost-all"}, {"author"}, {"escape"}, {"block-size", Val::Required}, {"ignore-backups"},
                {"color", Val::Optional}, {"colour", Val::Optional}, {"directory"}, {"dired"}, {"classify", Val::Optional},
                {"file-type"}, {"format", Val::Required}, {"full-time"}, {"group-directories-first"}, {"no-group"},
                {"human-readable"}, {"si"}, {"dereference-command-line"}, {"dereference-command-line-symlink-to-dir"},
                {"hide", Val::Required}, {"hyperlink", Val::Optional}, {"indicator-style", Val::Required}, {"inode"},
                {"ignore", Val::Required}, {"kibibytes"}, {"dereference"}, {"numeric-uid-gid"}, {"literal"},
                {"hide-control-chars"}, {"show-control-chars"}, {"quote-name"}, {"quoting-style", Val::Required},
                {"reverse"}, {"recursive"}, {"size"}, {"sort", Val::Required}, {"time", Val::Required},
                {"time-style", Val::Required}, {"tabsize", Val::Required}, {"width", Val::Required}, {"context"},
                {"zero"}, {"help"}, {"version"}}};
const Spec kCat{"AbeEnstTuv", "",
                {{"show-all"}, {"number-nonblank"}, {"number"}, {"squeeze-blank"}, {"show-ends"}, {"show-tabs"},
                 {"show-nonprinting"}, {"help"}, {"version"}}};
const Spec kHead{"qvz", "cn",
                 {{"bytes", Val::Required}, {"lines", Val::Required}, {"quiet"}, {"silent"}, {"verbose"},
                  {"zero-terminated"}, {"help"}, {"version"}},
                 true};
const Spec kTail{"fFqvz", "cns",
                 {{"bytes", Val::Required}, {"lines", Val::Required}, {"follow", Val::Optional}, {"retry"},
                  {"pid", Val::Required}, {"sleep-interval", Val::Required}, {"max-unchanged-stats", Val::Required},
                  {"quiet"}, {"silent"}, {"verbose"}, {"zero-terminated"}, {"help"}, {"version"}},
                 true};
const Spec kWc{"clmwL", "",
               {{"bytes"}, {"chars"}, {"lines"}, {"words"}, {"max-line-length"}, {"files0-from", Val::Required},
                {"total", Val::Required}, {"help"}, {"version"}}};
const Spec kGrep{"EFGPabcHhiIlLnoqrRsTUuvVwxyz", "efmABCdD",
                 {{"extended-regexp"}, {"fixed-strings"}, {"basic-regexp"}, {"perl-regexp"}, {"regexp", Val::Required},
                  {"file", Val::Required}, {"ignore-case"}, {"no-ignore-case"}, {"word-regexp"}, {"line-regexp"},
                  {"null-data"}, {"no-messages"}, {"invert-match"}, {"version"}, {"help"}, {"max-count", Val::Required},
                  {"byte-offset"}, {"line-number"}, {"no-line-number"}, {"line-buffered"}, {"with-filename"},
                  {"no-filename"}, {"label", Val::Required}, {"only-matching"}, {"quiet"}, {"silent"},
                  {"binary-files", Val::Required}, {"text"}, {"directories", Val::Required}, {"devices", Val::Required},
                  {"recursive"}, {"dereference-recursive"}, {"include", Val::Required}, {"exclude", Val::Required},
                  {"exclude-from", Val::Required}, {"exclude-dir", Val::Required}, {"files-without-match"},
                  {"files-with-matches"}, {"count"}, {"initial-tab"}, {"null"}, {"before-context", Val::Required},
                  {"after-context", Val::Required}, {"context", Val::Required}, {"color", Val::Optional},
                  {"colour", Val::Optional}, {"binary"}},
                 true};
const Spec kSort{"bdfgiMhnRrVcCsuz", "kotTS",
                 {{"ignore-leading-blanks"}, {"dictionary-order"}, {"ignore-case"}, {"general-numeric-sort"},
                  {"ignore-nonprinting"}, {"month-sort"}, {"human-numeric-sort"}, {"numeric-sort"}, {"random-sort"},
                  {"random-source", Val::Required}, {"reverse"}, {"sort", Val::Required}, {"version-sort"},
                  {"batch-size", Val::Required}, {"check", Val::Optional}, {"debug"}, {"files0-from", Val::Required},
                  {"key", Val::Required}, {"merge"}, {"output", Val::Required}, {"stable"}, {"buffer-size", Val::Required},
                  {"field-separator", Val::Required}, {"temporary-directory", Val::Required}, {"parallel", Val::Required},
                  {"unique"}, {"zero-terminated"}, {"help"}, {"version"}}};
const Spec kUniq{"cdDiuz", "fsw",
                 {{"count"}, {"repeated"}, {"all-repeated", Val::Optional}, {"skip-fields", Val::Required},
                  {"group", Val::Optional}, {"ignore-case"}, {"skip-chars", Val::Required}, {"unique"},
                  {"zero-terminated"}, {"check-chars", Val::Required}, {"help"}, {"version"}}};
const Spec kCut{"nsz", "bcdf",
                {{"bytes", Val::Required}, {"characters", Val::Required}, {"delimiter", Val::Required},
                 {"fields", Val::Required}, {"complement"}, {"only-delimited"}, {"output-delimiter", Val::Required},
                 {"zero-terminated"}, {"help"}, {"version"}}};
const Spec kDiff{"abBcdeEfilnNpqrstTuvwyZ", "CDFIlLSUWxX",
                 {{"brief"}, {"report-identical-files"}, {"context", Val::Optional}, {"unified", Val::Optional},
                  {"normal"}, {"side-by-side"}, {"width", Val::Required}, {"recursive"}, {"new-file"},
                  {"unidirectional-new-file"}, {"ignore-case"}, {"ignore-all-space"}, {"ignore-space-change"},
                  {"ignore-blank-lines"}, {"ignore-matching-lines", Val::Required}, {"ignore-tab-expansion"},
                  {"ignore-trailing-space"}, {"text"}, {"strip-trailing-cr"}, {"exclude", Val::Required},
                  {"exclude-from", Val::Required}, {"color", Val::Optional}, {"label", Val::Required}, {"minimal"},
                  {"no-dereference"}, {"suppress-common-lines"}, {"left-column"}, {"expand-tabs"}, {"initial-tab"},
                  {"show-c-function"}, {"show-function-line", Val::Required}, {"speed-large-files"},
                  {"starting-file", Val::Required}, {"from-file", Val::Required}, {"to-file", Val::Required},
                  {"tabsize", Val::Required}, {"suppress-blank-empty"}, {"help"}, {"version"}}};
const Spec kDu{"0abcDhHklLmPsSx", "BdtX",
               {{"null"}, {"all"}, {"apparent-size"}, {"block-size", Val::Required}, {"bytes"}, {"total"},
                {"dereference-args"}, {"human-readable"}, {"inodes"}, {"dereference"}, {"count-links"},
                {"max-depth", Val::Required}, {"no-dereference"}, {"separate-dirs"}, {"si"}, {"summarize"},
                {"threshold", Val::Required}, {"time", Val::Optional}, {"time-style", Val::Required},
                {"exclude-from", Val::Required}, {"exclude", Val::Required}, {"one-file-system"},
                {"files0-from", Val::Required}, {"help"}, {"version"}}};
const Spec kDf{"ahHiklPTv", "Btx",
               {{"all"}, {"block-size", Val::Required}, {"human-readable"}, {"si"}, {"inodes"}, {"local"},
                {"output", Val::Optional}, {"portability"}, {"print-type"}, {"sync"}, {"no-sync"}, {"total"},
                {"type", Val::Required}, {"exclude-type", Val::Required}, {"help"}, {"version"}}};
const Spec kDate{"uR", "dfIr",
                 {{"date", Val::Required}, {"file", Val::Required}, {"iso-8601", Val::Optional}, {"resolution"},
                  {"rfc-email"}, {"rfc-3339", Val::Required}, {"reference", Val::Required}, {"universal"}, {"utc"},
                  {"debug"}, {"help"}, {"version"}}};
const Spec kUname{"asnrvmpio", "",
                  {{"all"}, {"kernel-name"}, {"nodename"}, {"kernel-release"}, {"kernel-version"}, {"machine"},
                   {"processor"}, {"hardware-platform"}, {"operating-system"}, {"help"}, {"version"}}};
const Spec kBare{"", "", {{"help"}, {"version"}}};
const Spec kMkdir{"pv", "m", {{"parents"}, {"verbose"}, {"mode", Val::Required}, {"help"}, {"version"}}};
const Spec kTouch{"acfhm", "drt",
                  {{"no-create"}, {"date", Val::Required}, {"no-dereference"}, {"reference", Val::Required},
                   {"time", Val::Required}, {"help"}, {"version"}}};
const Spec kCp{"abdfHiLnPpRrTuvx", "St",
               {{"archive"}, {"attributes-only"}, {"backup", Val::Optional}, {"debug"}, {"force"}, {"interactive"},
                {"dereference"}, {"no-clobber"}, {"no-dereference"}, {"preserve", Val::Optional},
                {"no-preserve", Val::Required}, {"parents"}, {"recursive"}, {"reflink", Val::Optional},
                {"remove-destination"}, {"sparse", Val::Required}, {"strip-trailing-slashes"}, {"suffix", Val::Required},
                {"target-directory", Val::Required}, {"no-target-directory"}, {"update", Val::Optional}, {"verbose"},
                {"one-file-system"}, {"help"}, {"version"}}};
const Spec kMv{"bfinTuv", "St",
               {{"backup", Val::Optional}, {"debug"}, {"force"}, {"interactive"}, {"no-clobber"}, {"no-copy"},
                {"strip-trailing-slashes"}, {"suffix", Val::Required}, {"target-directory", Val::Required},
                {"no-target-directory"}, {"update", Val::Optional}, {"verbose"}, {"help"}, {"version"}}};
const Spec kRm{"dIiv", "",
               {{"interactive", Val::Optional}, {"one-file-system"}, {"preserve-root", Val::Optional}, {"dir"},
                {"verbose"}, {"help"}, {"version"}}};
const Spec kRmdir{"pv", "", {{"ignore-fail-on-non-empty"}, {"parents"}, {"verbose"}, {"help"}, {"version"}}};
const Spec kChmod{"cfv", "",
                  {{"changes"}, {"silent"}, {"quiet"}, {"verbose"}, {"reference", Val::Required}, {"preserve-root"},
                   {"no-preserve-root"}, {"help"}, {"version"}}};
const Spec kTee{"aip", "", {{"append"}, {"ignore-interrupts"}, {"output-error", Val::Optional}, {"help"}, {"version"}}};
const Spec kStat{"LfctZ", "c",
                 {{"dereference"}, {"file-system"}, {"format", Val::Required}, {"printf", Val::Required}, {"terse"},
                  {"cached", Val::Required}, {"help"}, {"version"}}};
const Spec kSums{"bctwz", "",
                 {{"binary"}, {"check"}, {"tag"}, {"text"}, {"zero"}, {"ignore-missing"}, {"quiet"}, {"status"},
                  {"strict"}, {"warn"}, {"help"}, {"version"}}};
const Spec kShasum{"bcpstUw0", "a",
                   {{"algorithm", Val::Required}, {"binary"}, {"check"}, {"text"}, {"tag"}, {"status"}, {"warn"},
                    {"strict"}, {"quiet"}, {"ignore-missing"}, {"portable"}, {"universal"}, {"zero"}, {"help"},
                    {"version"}}};
const Spec kTr{"cCdst", "", {{"complement"}, {"delete"}, {"squeeze-repeats"}, {"truncate-set1"}, {"help"}, {"version"}}};
const Spec kNl{"p", "bdfhilnsvw",
               {{"body-numbering", Val::Required}, {"section-delimiter", Val::Required}, {"footer-numbering", Val::Required},
                {"header-numbering", Val::Required}, {"line-increment", Val::Required}, {"join-blank-lines", Val::Required},
                {"number-format", Val::Required}, {"no-renumber"}, {"number-separator", Val::Required},
                {"starting-line-number", Val::Required}, {"number-width", Val::Required}, {"help"}, {"version"}}};
const Spec kSed{"nErsuz", "el",
                {{"quiet"}, {"silent"}, {"debug"}, {"expression", Val::Required}, {"follow-symlinks"},
                 {"in-place", Val::Optional}, {"line-length", Val::Required}, {"null-data"}, {"zero-terminated"},
                 {"posix"}, {"regexp-extended"}, {"sandbox"}, {"separate"}, {"unbuffered"}, {"help"}, {"version"}},
                false,
                "i"};
const Spec kAwk{"", "Fv", {{"field-separator", Val::Required}, {"assign", Val::Required}}};
const Spec kFile{"bcEhiklLNprsSv0", "eFfmP",
                 {{"brief"}, {"mime"}, {"mime-type"}, {"mime-encoding"}, {"no-pad"}, {"dereference"},
                  {"no-dereference"}, {"keep-going"}, {"raw"}, {"special-files"}, {"help"}, {"version"}}};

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

bool any_expanded(const std::vector<Word>& w, size_t from) {
  for (size_t k = from; k < w.size(); ++k)
    if (w[k].expanded || w[k].glob) return true;
  return false;
}

// A long option typed so that it names, or may abbreviate, one of `names`.
bool names_any(std::string_view arg, std::initializer_list<std::string_view> names) {
  if (!arg.starts_with("--")) return false;
  std::string_view typed = arg.substr(2, arg.find('=') == std::string_view::npos ? std::string_view::npos : arg.find('=') - 2);
  if (typed.empty()) return false;
  for (auto n : names)
    if (n.starts_with(typed)) return true;
  return false;
}

// git: only subcommands that read, with no option that writes a file or runs a program.
bool blocked_git(const std::vector<Word>& w, size_t at) {
  size_t k = at + 1;
  for (; k < w.size() && w[k].text.starts_with('-'); ++k) {
    const std::string& t = w[k].text;
    if (t == "-C") {
      if (++k >= w.size()) return true;
      continue;
    }
    if (!in({"--no-pager", "-P", "--no-optional-locks", "--literal-pathspecs", "--version", "--help"}, t)) return true;
  }
  if (k >= w.size()) return false;
  const std::string& sub = w[k].text;
  std::vector<std::string_view> rest;
  for (size_t j = k + 1; j < w.size(); ++j) rest.push_back(w[j].text);
  auto only = [&](std::initializer_list<std::string_view> allowed) {
    return std::all_of(rest.begin(), rest.end(), [&](std::string_view a) { return in(allowed, a); });
  };
  if (sub == "branch") return !only({"-a", "-r", "-v", "-vv", "-l", "--list", "--all", "--remotes", "--verbose", "--show-current"});
  if (sub == "remote") return !only({"-v", "--verbose"});
  if (sub == "tag") return !(rest.empty() || rest[0] == "-l" || rest[0] == "--list");
  if (sub == "stash") return !(rest.size() == 1 && rest[0] == "list");
  if (sub == "config") {
    bool reads = false;
    for (auto a : rest) {
      if (in({"--get", "--get-all", "--get-regexp", "--list", "-l"}, a))
        reads = true;
      else if (a.starts_with('-') && !in({"--local", "--global", "--show-origin", "--name-only", "--null", "-z"}, a))
        return true;
    }
    return !reads;
  }
  if (!in({"status", "log", "diff", "show", "shortlog", "describe", "rev-parse", "rev-list", "ls-files", "ls-tree",
           "cat-file", "blame", "grep", "show-ref", "count-objects", "diff-tree", "diff-files", "diff-index",
           "name-rev", "merge-base", "for-each-ref", "check-ignore", "whatchanged", "version"},
          sub))
    return true;
  for (auto a : rest) {
    if (a == "--") break;
    // Long options by any abbreviation: writing a file, running a program, a pager or a helper.
    if (names_any(a, {"output", "ext-diff", "textconv", "open-files-in-pager", "exec", "upload-pack", "receive-pack",
                      "config", "run", "filters", "output-directory"}))
      return true;
    if (a.starts_with('-') && !a.starts_with("--") && a.find('O') != std::string_view::npos) return true;
  }
  return false;
}

// find: start points, then tests and printing only; actions that run, delete or write are not known.
bool blocked_find(const std::vector<Word>& w, size_t at) {
  size_t k = at + 1;
  while (k < w.size() && in({"-H", "-L", "-P"}, w[k].text)) ++k;
  while (k < w.size() && !w[k].text.starts_with('-') && !in({"(", ")", "!", ","}, w[k].text)) ++k;
  for (; k < w.size(); ++k) {
    std::string_view t = w[k].text;
    if (in({"(", ")", "!", ",", "-not", "-a", "-o", "-and", "-or", "-true", "-false", "-empty", "-readable",
            "-writable", "-executable", "-depth", "-follow", "-xdev", "-mount", "-noleaf", "-print", "-print0", "-ls",
            "-prune", "-quit", "-nouser", "-nogroup", "-daystart"},
           t))
      continue;
    if (in({"-name", "-iname", "-path", "-ipath", "-wholename", "-iwholename", "-regex", "-iregex", "-type", "-xtype",
            "-size", "-mtime", "-mmin", "-atime", "-amin", "-ctime", "-cmin", "-newer", "-anewer", "-cnewer", "-perm",
            "-user", "-group", "-uid", "-gid", "-links", "-inum", "-maxdepth", "-mindepth", "-regextype", "-samefile",
            "-lname", "-ilname", "-printf", "-used"},
           t) ||
        (t.starts_with("-newer") && t.size() == 8)) {
      if (++k >= w.size()) return true;
      continue;
    }
    return true;
  }
  return false;
}

// test and [: file and string tests; the arithmetic and variable tests read their operands as
// code in some shells.
bool blocked_test(const std::vector<Word>& w, size_t at) {
  size_t end = w.size();
  if (w[at].text == "[") {
    if (end - at < 2 || w[end - 1].text != "]") return true;
    --end;
  }
  for (size_t k = at + 1; k < end; ++k) {
    std::string_view t = w[k].text;
    if (t.size() > 1 && t[0] == '-' &&
        !in({"-b", "-c", "-d", "-e", "-f", "-g", "-h", "-k", "-L", "-n", "-p", "-r", "-s", "-S", "-u", "-w", "-x", "-z",
             "-O", "-G", "-nt", "-ot", "-ef", "-a", "-o"},
            t))
      return true;
  }
  return false;
}

// kill: a signal, then process ids; a negative one is a process group (-1: every process).
bool blocked_kill(const std::vector<Word>& w, size_t at) {
  size_t k = at + 1;
  if (k < w.size() && in({"-l", "-L"}, w[k].text)) return false;
  if (k < w.size() && in({"-s", "-n"}, w[k].text))
    k += 2;
  else if (k < w.size() && w[k].text.size() > 1 && w[k].text[0] == '-' && w[k].text != "--")
    ++k;
  if (k < w.size() && w[k].text == "--") ++k;
  if (k >= w.size()) return true;
  for (; k < w.size(); ++k)
    if (!is_digits(w[k].text) || w[k].text.find_first_not_of('0') == std::string::npos) return true;
  return false;
}

bool blocked_program(const std::vector<Word>& w, size_t at, LineState& st, int depth) {
  const std::string& program = w[at].text;
  static const std::pair<std::string_view, const Spec*> plain[] = {
      {"ls", &kLs}, {"cat", &kCat}, {"head", &kHead}, {"tail", &kTail}, {"wc", &kWc}, {"grep", &kGrep},
      {"egrep", &kGrep}, {"fgrep", &kGrep}, {"du", &kDu}, {"df", &kDf}, {"stat", &kStat}, {"file", &kFile},
      {"cut", &kCut}, {"diff", &kDiff}, {"cmp", &kBare}, {"comm", &kBare}, {"tr", &kTr}, {"nl", &kNl},
      {"tac", &kBare}, {"rev", &kBare}, {"md5sum", &kSums}, {"sha1sum", &kSums}, {"sha256sum", &kSums},
      {"sha512sum", &kSums}, {"shasum", &kShasum}, {"uname", &kUname}, {"whoami", &kBare}, {"id", &kBare}, {"basename", &kBare},
      {"dirname", &kBare}, {"realpath", &kBare}, {"true", &kBare}, {"false", &kBare}, {"sleep", &kBare},
      {"date", &kDate}, {"uniq", &kUniq}, {"sort", &kSort},
  };
  // Programs that only read and print take any word, an expansion or a glob included: whatever
  // it becomes, none of their options writes or runs anything.
  static const std::initializer_list<std::string_view> any_words = {"echo", "ls", "cat", "head", "tail", "wc",
                                                                    "grep", "du", "stat", "file"};
  if (program == "echo") return false;
  const bool loose = in(any_words, program);
  if (!loose && any_expanded(w, at + 1)) return true;

  for (const auto& [name, spec] : plain) {
    if (name != program) continue;
    auto p = parse_options(*spec, w, at + 1);
    if (!p) return true;
    if (program == "date")
      for (const Word* o : p->operands)
        if (!o->text.starts_with('+')) return true;  // a bare operand sets the clock
    if (program == "uniq" && p->operands.size() > 1) return true;  // the second is written
    if (program == "sort")
      for (const auto& o : p->opts)
        if (in({"-o", "--output", "-T", "--temporary-directory"}, o.name) &&
            (st.moved_out || !folder_path(o.value.value_or(""), false)))
          return true;
    return false;
  }
  if (in({"mkdir", "touch", "cp", "mv", "rm", "rmdir", "chmod", "tee"}, program)) {
    const Spec* spec = program == "mkdir"   ? &kMkdir
                       : program == "touch" ? &kTouch
                       : program == "cp"    ? &kCp
                       : program == "mv"    ? &kMv
                       : program == "rm"    ? &kRm
                       : program == "rmdir" ? &kRmdir
                       : program == "chmod" ? &kChmod
                                            : &kTee;
    auto p = parse_options(*spec, w, at + 1);
    if (!p || st.moved_out) return true;
    size_t first = 0;
    if (program == "chmod" && !p->has({"--reference"})) first = 1;  // the mode
    for (size_t j = first; j < p->operands.size(); ++j)
      if (!writable_word(*p->operands[j])) return true;
    for (const auto& o : p->opts)
      if (in({"-t", "--target-directory"}, o.name) && !folder_path(o.value.value_or(""), false)) return true;
    return false;
  }
  if (program == "sed") {
    auto p = parse_options(kSed, w, at + 1);
    if (!p) return true;
    bool scripted = false, in_place = false;
    for (const auto& o : p->opts) {
      if (o.name == "-e" || o.name == "--expression") {
        scripted = true;
        if (blocked_sed_script(o.value.value_or(""))) return true;
      }
      if (o.name == "-i" || o.name == "--in-place") {
        in_place = true;
        // A suffix with a slash names a folder for the backup.
        if (o.value && o.value->find('/') != std::string::npos) return true;
      }
    }
    size_t j = 0;
    if (!scripted) {
      if (p->operands.empty() || blocked_sed_script(p->operands[0]->text)) return true;
      j = 1;
    }
    if (in_place) {
      if (st.moved_out) return true;
      for (; j < p->operands.size(); ++j)
        if (!writable_word(*p->operands[j])) return true;
    }
    return false;
  }
  if (program == "awk" || program == "gawk" || program == "mawk") {
    auto p = parse_options(kAwk, w, at + 1);
    return !p || p->operands.empty() || blocked_awk_program(p->operands[0]->text);
  }
  if (program == "git") return blocked_git(w, at);
  if (program == "find") return blocked_find(w, at);
  if (program == "test" || program == "[") return blocked_test(w, at);
  if (program == "kill") return blocked_kill(w, at);
  if (program == "pwd") return !(w.size() == at + 1 || (w.size() == at + 2 && in({"-L", "-P"}, w[at + 1].text)));
  if (program == "ps") return false;  // ps reads its own option forms; none of them writes or runs
  if (program == "printf") return w.size() > at + 1 && w[at + 1].text.starts_with('-');  // bash's -v assigns
  if (program == "command")
    return !(w.size() > at + 2 && in({"-v", "-V"}, w[at + 1].text) &&
             std::all_of(w.begin() + static_cast<long>(at) + 2, w.end(),
                         [](const Word& a) { return !a.text.empty() && std::all_of(a.text.begin(), a.text.end(), plain_char) && !a.text.starts_with('-'); }));
  if (program == "cd") {
    if (w.size() > at + 2) return true;
    if (w.size() == at + 1) {
      st.moved_out = true;  // the home folder
      return false;
    }
    std::string_view to = w[at + 1].text;
    if (to.starts_with('-')) return true;  // "-" is the folder OLDPWD names
    for (size_t a = 0; a <= to.size();) {
      size_t slash = std::min(to.find('/', a), to.size());
      std::string_view part = to.substr(a, slash - a);
      if (part.starts_with('.') && part != "." && part != "..") return true;
      a = slash + 1;
    }
    if (!folder_path(to, false)) st.moved_out = true;
    return false;
  }
  if (in({"python3", "python", "node", "perl", "ruby"}, program))
    return !(w.size() == at + 2 && (w[at + 1].text == "--version" || (w[at + 1].text == "-V" && program != "perl")));
  // Wrappers that only change how the command runs.
  if (program == "nice") {
    size_t k = at + 1;
    if (k < w.size() && w[k].text == "-n" && k + 1 < w.size() && is_digits(w[k + 1].text))
      k += 2;
    else if (k < w.size() && w[k].text.starts_with("--adjustment=") && is_digits(w[k].text.substr(13)))
      ++k;
    return k >= w.size() || blocked_words(w, k, st, depth + 1);
  }
  if (program == "timeout") {
    size_t k = at + 1;
    while (k < w.size() && in({"--preserve-status", "--foreground", "-v", "--verbose"}, w[k].text)) ++k;
    if (k >= w.size() || !std::all_of(w[k].text.begin(), w[k].text.end(),
                                      [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 's' || c == 'm'; }))
      return true;
    return k + 1 >= w.size() || blocked_words(w, k + 1, st, depth + 1);
  }
  if (program == "env") {
    size_t k = at + 1;
    while (k < w.size() && w[k].assignment) ++k;
    for (size_t j = at + 1; j < k; ++j) {
      std::string_view name = std::string_view(w[j].text).substr(0, w[j].text.find('='));
      if (!(name == "LANG" || name == "TZ" || name == "TERM" || name.starts_with("LC_"))) return true;
    }
    return k < w.size() && blocked_words(w, k, st, depth + 1);
  }
  return true;  // not a program known to be harmless
}

// The words of a simple command from `at`: the program and what it gets.
bool blocked_words(const std::vector<Word>& w, size_t at, LineState& st, int depth) {
  if (depth > kMaxDepth || at >= w.size()) return true;
  if (w[at].expanded || w[at].glob || w[at].text.find('/') != std::string::npos) return true;
  std::string plain = w[at].text;
  for (size_t k = at + 1; k < w.size(); ++k) plain += " " + w[k].text;
  if (literal_rules(plain)) return true;
  return blocked_program(w, at, st, depth);
}

bool allowed_assignment(const Word& a) {
  std::string_view name = std::string_view(a.text).substr(0, a.text.find('='));
  if (!(name == "LANG" || name == "TZ" || name == "TERM" || name.starts_with("LC_"))) return false;
  return !a.expanded && !a.glob;
}

bool blocked_simple(const SimpleCommand& c, LineState& st) {
  for (const auto& a : c.assignments)
    if (!allowed_assignment(a)) return true;
  for (const auto& r : c.redirects) {
    if (r.op == ">&" || r.op == "<") continue;
    if (r.target.text == "/dev/null") continue;
    if (st.moved_out || !writable_word(r.target, false)) return true;
  }
  return blocked_words(c.words, 0, st, 0);
}

}  // namespace

std::optional<std::vector<SimpleCommand>> read_strict(std::string_view command) { return StrictReader(command).read(); }

bool is_blocked_command(std::string_view command) {
  if (command.size() > kMaxText) return true;
  if (literal_rules(command)) return true;
  if (std::all_of(command.begin(), command.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }))
    return false;
  auto reading = read_strict(command);
  if (!reading) return true;
  LineState st;
  for (const auto& c : *reading)
    if (blocked_simple(c, st)) return true;
  return false;
}

bool blocked_by_plain_rules(std::string_view command) { return literal_rules(command); }

bool is_blocked_folder(std::string_view folder) {
  auto hidden_or_unsafe = [](std::string_view path) {
    if (!path.starts_with('/') || !grants::root_is_safe(path)) return true;
    for (size_t at = 1; at <= path.size();) {
      size_t slash = std::min(path.find('/', at), path.size());
      if (path.substr(at, slash - at).starts_with('.')) return true;
      at = slash + 1;
    }
    // The system's folders; a user's places are beneath /home, /tmp, /mnt, /media and /srv.
    for (std::string_view own : {"/home/", "/tmp/", "/var/tmp/", "/mnt/", "/media/", "/srv/", "/run/media/"})
      if (path.starts_with(own)) return false;
    const char* home = std::getenv("HOME");
    return !(home && *home == '/' && path.starts_with(std::string(home) + "/"));
  };
  if (folder.find('\0') != std::string_view::npos || hidden_or_unsafe(folder)) return true;
  char* real = ::realpath(std::string(folder).c_str(), nullptr);
  if (!real) return true;
  const std::string canonical = real;
  std::free(real);
  if (hidden_or_unsafe(canonical)) return true;
  // The home folder itself, or a folder above it: writes there reach the start-up files.
  if (const char* home = std::getenv("HOME"); home && *home) {
    char* rh = ::realpath(home, nullptr);
    std::string h = rh ? rh : home;
    std::free(rh);
    if (h == canonical || h.starts_with(canonical + "/")) return true;
  }
  return false;
}

}  // namespace ombrix::yoyo
