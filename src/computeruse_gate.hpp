#pragma once

// The relay's computer-use branch: opt-in, action class, readiness, consent for actions that
// control the computer, then one call to the driver under the session lock. Runs on the relay
// thread and blocks it while the driver or the user answers.

#include "consent.hpp"
#include "consent_window.hpp"
#include "grants.hpp"
#include "result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::relay {

inline constexpr std::string_view kOptInOffText =
    "Tính năng điều khiển máy tính (beta) đang tắt. Bật trong menu khay hệ thống.";
inline constexpr std::string_view kControlDeniedText = "người dùng đã từ chối điều khiển máy tính";
// How long an allow-always answer lets control actions through without a card.
inline constexpr std::int64_t kControlSessionSeconds = 900;

// Nothing when computer use is switched on, else the text that refuses the directive.
std::optional<std::string> opt_in_gate(bool enabled);

// Whether the directive's action controls the computer (true) or only reads (false).
Result<bool> computeruse_action_class(std::string_view args);

using consent::ConsentDecision;

// The consent card's request for a control action.
consent_window::CardRequest control_card(std::string_view nonce);

// The texts of the native fallback dialog.
struct ControlDialog {
  std::string title;
  std::string body;
  std::string remember;
};
ControlDialog control_dialog();

// The grant an allow-always answer stores: control without a card until now + 900 s.
grants::StoredGrant control_session_grant(std::int64_t now);

// How the user is asked: the card (nothing when it cannot be shown), then the native dialog.
struct ControlAsk {
  std::function<std::optional<ConsentDecision>(const consent_window::CardRequest&)> card;
  std::function<ConsentDecision(const ControlDialog&)> dialog;
};

// Lets a control action through on auto-run mode, a live control grant, or the user's answer.
Status confirm_computeruse_control(std::string_view nonce, std::int64_t now, bool auto_run, const ControlAsk& ask);

// What the branch needs from the rest of the program.
struct ComputerUseDeps {
  std::function<bool()> opt_in;
  std::function<nlohmann::json()> readiness;
  // Asks for (or finds) consent to a control action of the directive with this nonce.
  std::function<Status(std::string_view nonce)> confirm_control;
};
// The defaults: the keychain's opt-in and the driver's readiness; confirm_control left empty.
ComputerUseDeps default_computeruse_deps();

// True when a readiness record's "ready" is the boolean true.
bool computeruse_ready(const nlohmann::json& record);

// The outcome of a "computer_use" directive: the driver tool's result value, or an error text.
Result<nlohmann::json> run_computer_use(std::string_view nonce, std::string_view args, const ComputerUseDeps& deps);

}  // namespace ombrix::relay
