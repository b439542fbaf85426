#include "consent.hpp"

#include "text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

namespace ombrix::consent {
namespace {

bool hidden(UChar32 c) {
  if (c <= 0x20) return true;
  if (c >= 0x7F && c <= 0x9F) return true;
  if (c == 0xAD || c == 0x61C || c == 0xFEFF) return true;
  if (c >= 0x200B && c <= 0x200F) return true;
  if (c >= 0x2028 && c <= 0x202E) return true;
  if (c >= 0x2060 && c <= 0x2064) return true;
  if (c >= 0x2066 && c <= 0x206F) return true;
  return u_isUWhiteSpace(c);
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
  const std::string valid = text::lossy_utf8(input);
  std::string out;
  out.reserve(valid.size());
  bool last_was_space = false;
  const auto* s = reinterpret_cast<const uint8_t*>(valid.data());
  const int32_t n = static_cast<int32_t>(valid.size());
  int32_t i = 0;
  while (i < n) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (hidden(c)) {
      if (!last_was_space) out.push_back(' ');
      last_was_space = true;
    } else {
      out.append(valid, at, i - at);
      last_was_space = false;
    }
  }
  std::string_view trimmed = text::trim(out);
  const std::size_t count = text::char_count(trimmed);
  if (count <= max_chars) return std::string(trimmed);
  return fmt::format("{}… (+{} ký tự bị ẩn — TỪ CHỐI nếu bạn không chắc)", text::take_chars(trimmed, max_chars),
                     count - max_chars);
}

std::string consent_body(std::string_view tool, std::string_view level, std::string_view detail) {
  return fmt::format("Trợ lý muốn thực hiện thao tác \"{}\" ({}) trên máy của bạn.\n\nChi tiết: {}\n\nCho phép?", tool,
                     level, detail);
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
  return app.message_dialog_blocking(std::move(dialog)) == platform::DialogAnswer::Yes;
}

ConsentDecision confirm_decision(platform::App& app, std::string_view title, std::string_view body,
                                 std::string_view remember_text) {
  if (!confirm(app, title, body)) return ConsentDecision::Deny;
  return confirm(app, kRememberTitle, remember_text) ? ConsentDecision::Always : ConsentDecision::Once;
}

}  // namespace ombrix::consent
