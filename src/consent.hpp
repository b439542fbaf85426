#pragma once

#include "app.hpp"
#include "ombrix_relay_core/capability.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrix::consent {

using ombrix_relay_core::capability::Sensitivity;

// The user's answer to a consent prompt.
enum class ConsentDecision { Deny = 0, Once = 1, Always = 2 };

// "once" and "always" exactly; every other text (case matters) is a refusal.
ConsentDecision decision_from(std::string_view text);

// The Vietnamese label by which prompts show a sensitivity level ("chạy lệnh", ...).
std::string_view level_label(Sensitivity level);

// The largest number of characters every caller lets a directive's text show.
inline constexpr std::size_t kFieldLimit = 1000;

// Makes a text from a directive safe to show: every run of hidden characters (controls, format
// and bidirectional marks, zero-width characters) and whitespace becomes one space, the ends are
// trimmed, and a text longer than `max_chars` characters is cut with a visible warning that says
// how many were hidden. Bytes that are not UTF-8 show as U+FFFD.
std::string display_field(std::string_view text, std::size_t max_chars);

// The body of the first native question and of the remember question.
std::string consent_body(std::string_view tool, std::string_view level_label, std::string_view detail);
std::string remember_body(std::string_view tool, std::string_view scope);

inline constexpr std::string_view kRememberTitle = "Ghi nhớ quyết định";

// One yes/no warning dialog without a parent window; true only for yes. Waits for the answer:
// for threads other than the main thread (the main thread gets false, logged).
bool confirm(platform::App& app, std::string_view title, std::string_view body);

// Asks whether to allow, then whether to remember: no → deny; yes, no → once; yes, yes → always.
ConsentDecision confirm_decision(platform::App& app, std::string_view title, std::string_view body,
                                 std::string_view remember_text);

}  // namespace ombrix::consent
