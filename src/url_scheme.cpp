#include "url.hpp"

// Kept apart from the parser: it needs no library, and the main window's address is read with it
// before the window's first paint, long before the HTTP library is opened.

namespace ombrix {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string_view leading_scheme(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return {};
  size_t i = 1;
  while (i < text.size() && (is_alpha(text[i]) || (text[i] >= '0' && text[i] <= '9') || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.'))
    ++i;
  return i < text.size() && text[i] == ':' ? text.substr(0, i) : std::string_view{};
}

}  // namespace ombrix
