#pragma once

#include "result.hpp"

#include <string>
#include <string_view>

namespace ombrix::config {

// A shell-style glob matched against a whole window or webview label, case-sensitively.
// Backslash is an ordinary character. Built only through compile(), which refuses a pattern
// with a "[" that is never closed, so a stored pattern always means what it says.
class LabelPattern {
 public:
  static Result<LabelPattern> compile(std::string_view text);

  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

  friend bool operator==(const LabelPattern& a, const LabelPattern& b) { return a.text_ == b.text_; }

 private:
  explicit LabelPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace ombrix::config
