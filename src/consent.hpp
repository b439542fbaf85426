#pragma once

#include "app.hpp"
#include "ombrix_relay_core/capability.hpp"

#include <cstddef>
#include <limits>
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

// The marks display_field writes. A line end shows as "↵" (a line feed) or as the code mark of the
// break character, then a real line feed; a hidden character as "⟪U+200B⟫"; a byte that is not
// UTF-8 as "⟪0xFF⟫"; a space that could pass unseen as "·", a long run of them as "⟪12 dấu cách⟫".
inline constexpr std::string_view kLineBreakMark = "↵";
inline constexpr std::string_view kSpaceMark = "·";
inline constexpr char32_t kSpaceMarkChar = U'·';
inline constexpr std::string_view kSpacesWord = "dấu cách";
// Runs of this many spaces or more show as their count.
inline constexpr std::size_t kSpaceCountFrom = 4;
inline constexpr std::string_view kMarkOpen = "⟪";
inline constexpr std::string_view kMarkClose = "⟫";
inline constexpr char32_t kLineBreakChar = U'↵';
inline constexpr char32_t kMarkOpenChar = U'⟪';
// Stacking marks shown on one base character (a Vietnamese letter may carry two).
inline constexpr int kMarksPerBase = 2;

// What the relay passes: a text that names what runs or what is touched is never cut, since the
// user must see all of it; the card's scroll gate keeps a long one readable.
inline constexpr std::size_t kFieldLimit = std::numeric_limits<std::size_t>::max();

// Makes a text from a directive (a command, a path, a folder) show every character it holds, in
// order: each line break becomes the line break mark and a line feed (so two lines never read as
// one); a character that draws as blank or nothing (controls, format and bidirectional characters,
// spaces other than U+0020, default-ignorable and unassigned code points, fillers, the Braille
// blank), the third and later stacking mark on one base, and the mark characters themselves show
// as a code mark "⟪U+XXXX⟫". A space shows as itself only alone between two characters of one
// line: runs of two or three and a space at a line's start or end show a "·" each, longer runs
// their count. Each byte that is not part of valid UTF-8 shows as "⟪0xXX⟫". Other characters
// pass unchanged; the text is never normalised. A text longer than `max_chars` characters is cut
// with a visible warning that says how many were hidden.
std::string display_field(std::string_view text, std::size_t max_chars);

// The body of the first native question and of the remember question. Each line of the detail
// is wrapped in U+202D … U+202C, so that the dialog lays it out left to right.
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
