#include "consent.hpp"

#include "quit.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ombrix::consent {
namespace {

// What a shell or a terminal takes as the end of a line.
bool line_break(UChar32 c) {
  return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Characters that draw as blank or as nothing, or not reliably at all: controls, format and
// bidirectional characters, every space but U+0020, default-ignorable code points (fillers,
// variation selectors, tags), unassigned and private-use code points, and a few letters and
// symbols that fonts draw empty.
bool draws_blank(UChar32 c) {
  if (c == 0x20) return false;  // the one space that shows as a gap; the card keeps runs of it
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return true;
    default:
      break;
  }
  if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || u_isUWhiteSpace(c)) return true;
  switch (c) {
    case 0x115F: case 0x1160: case 0x3164: case 0xFFA0:  // Hangul fillers
    case 0x2800:                                          // Braille blank
    case 0x1D159:                                         // musical null notehead
      return true;
    default:
      return false;
  }
}

// Marks that draw on their base character instead of beside it, so that many stack in one place.
bool stacking_mark(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK;
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t len = 0;
  U8_APPEND_UNSAFE(buf, len, c);
  out.append(buf, static_cast<size_t>(len));
}

void append_code_mark(std::string& out, UChar32 c) {
  out += fmt::format("{}U+{:04X}{}", kMarkOpen, static_cast<std::uint32_t>(c), kMarkClose);
}

}  // namespace

ConsentDecision decision_from(std::string_view text) {
  if (text == "once") return ConsentDecision::Once;
  if (text == "always") return ConsentDecision::Always;
  return ConsentDecision::Deny;
}

std::string_view level_label(Sensitivity level) {
  switch (level) {
    case Sensitivity::ReadOnly: return "chỉ đọc";
    case Sensitivity::Write: return "ghi dữ liệu";
    case Sensitivity::Execute: return "chạy lệnh";
    case Sensitivity::Destructive: return "xoá/ghi đè";
    case Sensitivity::ExternalSend: return "gửi ra ngoài";
    case Sensitivity::Pay: return "thanh toán";
  }
  return "";
}

std::string display_field(std::string_view input, std::size_t max_chars) {
  // Each character with the bytes it came from; a byte that is not part of valid UTF-8 stands
  // alone (negative), so that two names that differ only there still differ on the card.
  struct Unit {
    UChar32 c;
    std::uint8_t byte;
  };
  std::vector<Unit> chars;
  chars.reserve(input.size());
  {
    const auto* s = reinterpret_cast<const uint8_t*>(input.data());
    const int32_t n = static_cast<int32_t>(input.size());
    int32_t i = 0;
    while (i < n) {
      const int32_t at = i;
      UChar32 c;
      U8_NEXT(s, i, n, c);
      if (c < 0)
        for (int32_t k = at; k < i; ++k) chars.push_back({-1, s[k]});
      else
        chars.push_back({c, 0});
    }
  }
  const std::size_t kept = std::min(chars.size(), max_chars);
  auto is_break_at = [&](std::size_t k) { return k >= chars.size() || (chars[k].c >= 0 && line_break(chars[k].c)); };
  std::string out;
  out.reserve(input.size() + 16);
  int marks_on_base = 0;
  for (std::size_t i = 0; i < kept; ++i) {
    const UChar32 c = chars[i].c;
    if (c < 0) {
      out += fmt::format("{}0x{:02X}{}", kMarkOpen, chars[i].byte, kMarkClose);
      marks_on_base = 0;
      continue;
    }
    if (c == 0x0D && i + 1 < kept && chars[i + 1].c == 0x0A) {
      // One line end of two characters: both named, one break.
      append_code_mark(out, c);
      out += kLineBreakMark;
      out += '\n';
      ++i;
      marks_on_base = 0;
      continue;
    }
    if (line_break(c)) {
      if (c == 0x0A)
        out += kLineBreakMark;
      else
        append_code_mark(out, c);
      out += '\n';
      marks_on_base = 0;
      continue;
    }
    if (stacking_mark(c) && !draws_blank(c)) {
      if (++marks_on_base <= kMarksPerBase)
        append_utf8(out, c);
      else
        append_code_mark(out, c);
      continue;
    }
    marks_on_base = 0;
    if (c == 0x20) {
      // A lone space between two characters shows as a gap; any other space could pass for
      // nothing (at a line's end or start) or hide how far the text runs, so it is marked.
      std::size_t run = 1;
      while (i + run < kept && chars[i + run].c == 0x20) ++run;
      const bool at_edge = i == 0 || is_break_at(i - 1) || is_break_at(i + run);
      if (run >= kSpaceCountFrom)
        out += fmt::format("{}{} {}{}", kMarkOpen, run, kSpacesWord, kMarkClose);
      else if (run >= 2 || at_edge)
        for (std::size_t k = 0; k < run; ++k) out += kSpaceMark;
      else
        out += ' ';
      i += run - 1;
      continue;
    }
    // The mark characters themselves are named, so that a mark always means what it says.
    if (draws_blank(c) || c == static_cast<UChar32>(kMarkOpenChar) || c == static_cast<UChar32>(kLineBreakChar) ||
        c == static_cast<UChar32>(kSpaceMarkChar))
      append_code_mark(out, c);
    else
      append_utf8(out, c);
  }
  if (kept == chars.size()) return out;
  return fmt::format("{}… (+{} ký tự bị ẩn — TỪ CHỐI nếu bạn không chắc)", out, chars.size() - kept);
}

std::string consent_body(std::string_view tool, std::string_view level, std::string_view detail) {
  // Each line of the detail is laid out left to right, as the card does: a dialog has no style
  // to say so, so the line is held in a left-to-right override (the detail holds none of its own:
  // display_field names them).
  std::string lines;
  for (size_t start = 0;;) {
    const size_t lf = detail.find('\n', start);
    lines += "\u202D";
    lines += detail.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    lines += "\u202C";
    if (lf == std::string_view::npos) break;
    lines += '\n';
    start = lf + 1;
  }
  return fmt::format("Trợ lý muốn thực hiện thao tác \"{}\" ({}) trên máy của bạn.\n\nChi tiết: {}\n\nCho phép?", tool,
                     level, lines);
}

std::string remember_body(std::string_view tool, std::string_view scope) {
  return fmt::format(
      "Luôn cho phép \"{}\" đối với {}?\n\nNếu chọn, trợ lý sẽ không hỏi lại cho thao tác này. Chỉ chọn nếu bạn tin "
      "tưởng thao tác đó.",
      tool, scope);
}

bool confirm(platform::App& app, std::string_view title, std::string_view body) {
  platform::MessageDialog dialog;
  dialog.title = std::string(title);
  dialog.text = std::string(body);
  dialog.level = platform::DialogLevel::Warning;
  dialog.buttons = platform::DialogButtons::YesNo;
  dialog.deliberate = true;
  return app.message_dialog_blocking(std::move(dialog)) == platform::DialogAnswer::Yes;
}

ConsentDecision confirm_decision(platform::App& app, std::string_view title, std::string_view body,
                                 std::string_view remember_text) {
  // The program is ending: nobody asks any more.
  if (quit::gate().closing()) return ConsentDecision::Deny;
  if (!confirm(app, title, body)) return ConsentDecision::Deny;
  return confirm(app, kRememberTitle, remember_text) ? ConsentDecision::Always : ConsentDecision::Once;
}

}  // namespace ombrix::consent
