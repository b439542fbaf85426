#pragma once

// The consent card: a small window of its own that shows what a directive wants to do and
// waits for the user's answer.
//
// Threads and locks:
// - confirm() runs on a worker thread (the relay thread) and waits there for the answer; it
//   never waits holding a lock. Building and closing the window run as main-thread tasks.
// - consent_payload / consent_respond (page commands) and the window's event handler run on the
//   main thread.
// - One lock guards the one pending consent; it is held only for a copy, a store or a take,
//   never while waiting or while calling into the application. The answer crosses threads
//   through a promise: a promise dropped unanswered (a newer card replaced it) is a refusal.
// - deny_all() (the quit's thread) takes the same lock to close the state and answer the card.

#include "app.hpp"
#include "consent.hpp"
#include "result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::consent_window {

using consent::ConsentDecision;

inline constexpr std::string_view kLabel = "consent";
inline constexpr std::string_view kUrl = "ombrixconsent://localhost/";
inline constexpr std::string_view kTitle = "OmbrixPA — Xác nhận";

// One named value on the card (a command, a path, a folder): the page draws it in a framed block
// of its own with the label outside the frame, so no text inside can pass for a label.
struct Field {
  std::string label;
  std::string text;  // already passed through consent::display_field

  bool operator==(const Field&) const = default;
};

// The card's content as the page receives it (keys in this order).
struct ConsentPayloadDto {
  std::string title;
  std::string action_label;
  std::string sensitivity;  // the level label, shown as a badge
  std::string level;        // "read", "write" or "danger"
  std::vector<std::string> detail_lines;
  bool can_remember = false;
  std::string remember_scope;
  // The same content as detail_lines, field by field; empty when the action names no value.
  std::vector<Field> fields;

  nlohmann::ordered_json to_json() const;
};

// What a caller asks the card to show.
struct CardRequest {
  std::string token;  // the directive's nonce; the page sends it back with every command
  std::string title;
  std::string action_label;
  std::string level_label;
  std::string level_class;
  std::string action_text;  // shown line by line
  std::string remember_scope;
  bool can_remember = false;
  std::vector<Field> fields;  // what action_text holds, one field at a time (see Field)
};

// "Label: text" lines of the fields, as the native dialog and detail_lines show them.
std::string action_text(const std::vector<Field>& fields);

// The action text cut at every line feed; a final line feed gives a final empty line.
std::vector<std::string> detail_lines(std::string_view action_text);
// "window.__CONSENT_TOKEN__ = <token as a JSON string>;"
std::string init_script(std::string_view token);
// The card window as it is built.
platform::WindowOptions window_options(std::string_view token);

// Shows the card and waits for the answer, with no time-out. A newer card replaces this one
// (this one then answers deny); closing the window answers deny. Nothing means the card could
// not be shown (logged): the caller asks with the native dialogs instead. Never on the main
// thread (it answers nothing there).
std::optional<ConsentDecision> confirm(platform::App& app, const CardRequest& card);

// Delivers a decision to the pending consent when its token matches byte for byte.
void resolve(std::string_view token, ConsentDecision decision);
// Drops the pending consent when its token matches.
void clear_pending(std::string_view token);
// The program is ending: the open card answers deny, and every card asked for from now on
// answers deny at once without showing (nor falling back to the dialogs).
void deny_all();

// The page commands: only the window labelled "consent" may call them.
Result<nlohmann::ordered_json> consent_payload(std::string_view window_label, std::string_view token);
Status consent_respond(std::string_view window_label, std::string_view token, std::string_view decision);

}  // namespace ombrix::consent_window
