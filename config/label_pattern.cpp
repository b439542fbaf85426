#include "label_pattern.hpp"

#include <fnmatch.h>

namespace ombrix::config {
namespace {

// Index just past the "]" that closes the bracket expression opening at `open`, or npos.
// A "]" right after "[" or "[!" / "[^" is a member, and "[:class:]", "[=c=]", "[.c.]" inside
// are skipped whole, as fnmatch reads them.
std::size_t bracket_end(std::string_view p, std::size_t open) {
  std::size_t i = open + 1;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
  if (i < p.size() && p[i] == ']') ++i;
  while (i < p.size()) {
    if (p[i] == ']') return i + 1;
    if (p[i] == '[' && i + 1 < p.size() && (p[i + 1] == ':' || p[i + 1] == '=' || p[i + 1] == '.')) {
      const char kind = p[i + 1];
      std::size_t close = p.find(std::string{kind, ']'}, i + 2);
      if (close == std::string_view::npos) return std::string_view::npos;
      i = close + 2;
      continue;
    }
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace

Result<LabelPattern> LabelPattern::compile(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return Error{"label pattern contains a NUL byte"};
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '[') {
      ++i;
      continue;
    }
    std::size_t end = bracket_end(text, i);
    if (end == std::string_view::npos)
      return Error{"label pattern \"" + std::string(text) + "\" has an unclosed \"[\""};
    i = end;
  }
  return LabelPattern(std::string(text));
}

bool LabelPattern::matches(std::string_view label) const {
  // A label with a NUL byte would be cut short by the C call and could pass as a shorter one.
  if (label.find('\0') != std::string_view::npos) return false;
  const std::string l(label);
  return ::fnmatch(text_.c_str(), l.c_str(), FNM_NOESCAPE) == 0;
}

}  // namespace ombrix::config
