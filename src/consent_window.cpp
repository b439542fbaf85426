#include "consent_window.hpp"

#include "log.hpp"
#include "url.hpp"

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>

namespace ombrix::consent_window {
namespace {

struct Pending {
  std::string token;
  ConsentPayloadDto payload;
  std::promise<ConsentDecision> sender;
  std::uint64_t generation = 0;  // which confirm() made it; its window answers only this one
};

struct ConsentState {
  std::mutex lock;
  std::optional<Pending> pending;
  bool closed = false;  // the program is ending: no card shows any more
};

ConsentState& STATE() {
  static auto* s = new ConsentState;
  return *s;
}

std::atomic<std::uint64_t> next_generation{0};
// The generation whose window is open; main thread only.
std::uint64_t shown_generation = 0;

// Takes the pending consent out when `match` holds for it and answers it.
template <typename Match>
void resolve_if(const Match& match, ConsentDecision decision) {
  std::optional<Pending> taken;
  {
    std::lock_guard guard(STATE().lock);
    if (!STATE().pending || !match(*STATE().pending)) return;
    taken = std::move(STATE().pending);
    STATE().pending.reset();
  }
  taken->sender.set_value(decision);
}

void resolve_generation(std::uint64_t generation, ConsentDecision decision) {
  resolve_if([generation](const Pending& p) { return p.generation == generation; }, decision);
}

void clear_generation(std::uint64_t generation) {
  std::optional<Pending> dropped;
  std::lock_guard guard(STATE().lock);
  if (STATE().pending && STATE().pending->generation == generation) {
    dropped = std::move(STATE().pending);
    STATE().pending.reset();
  }
}

}  // namespace

nlohmann::ordered_json ConsentPayloadDto::to_json() const {
  nlohmann::ordered_json j;
  j["title"] = title;
  j["action_label"] = action_label;
  j["sensitivity"] = sensitivity;
  j["level"] = level;
  j["detail_lines"] = detail_lines;
  j["can_remember"] = can_remember;
  j["remember_scope"] = remember_scope;
  j["fields"] = nlohmann::ordered_json::array();
  for (const auto& f : fields) {
    nlohmann::ordered_json field;
    field["label"] = f.label;
    field["lines"] = consent_window::detail_lines(f.text);
    j["fields"].push_back(std::move(field));
  }
  return j;
}

std::string action_text(const std::vector<Field>& fields) {
  std::string out;
  for (const auto& f : fields) {
    if (!out.empty()) out += '\n';
    out += f.label + ": " + f.text;
  }
  return out;
}

std::vector<std::string> detail_lines(std::string_view action_text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t lf = action_text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.emplace_back(action_text.substr(start));
      return lines;
    }
    lines.emplace_back(action_text.substr(start, lf - start));
    start = lf + 1;
  }
}

std::string init_script(std::string_view token) {
  const std::string literal =
      nlohmann::json(std::string(token)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "window.__CONSENT_TOKEN__ = " + literal + ";";
}

platform::WindowOptions window_options(std::string_view token) {
  platform::WindowOptions o;
  o.label = std::string(kLabel);
  o.url = std::string(kUrl);
  o.title = std::string(kTitle);
  o.width = 580;
  o.height = 560;
  o.min_size = {480, 460};
  o.visible = true;
  o.focus = true;
  o.centered = true;
  o.always_on_top = true;
  o.resizable = true;
  o.minimizable = false;
  o.maximizable = false;
  o.init_scripts = {init_script(token)};
  return o;
}

std::optional<ConsentDecision> confirm(platform::App& app, const CardRequest& card) {
  if (app.on_main_thread()) {
    log("consent", "a card cannot be awaited on the main thread — falling back to native dialog");
    return std::nullopt;
  }
  ConsentPayloadDto payload{card.title,
                            card.action_label,
                            card.level_label,
                            card.level_class,
                            detail_lines(card.action_text),
                            card.can_remember,
                            card.remember_scope,
                            card.fields};
  const std::uint64_t generation = ++next_generation;
  std::promise<ConsentDecision> sender;
  std::future<ConsentDecision> answer = sender.get_future();
  {
    std::optional<Pending> replaced;  // dropped after unlocking: its waiter then sees deny
    std::lock_guard guard(STATE().lock);
    if (STATE().closed) return ConsentDecision::Deny;
    replaced = std::move(STATE().pending);
    STATE().pending = Pending{card.token, std::move(payload), std::move(sender), generation};
  }

  try {
    // The old card's window closes in one task; the close itself is delivered from the event
    // loop, so the new window is built in a later task, once the label is free again.
    app.post_and_wait([&app] {
      if (app.has_window(kLabel)) (void)app.close_window(kLabel);
    });
    if (!Url::parse(kUrl)) {
      log("consent", "bad consent url — falling back to native dialog");
      clear_generation(generation);
      return std::nullopt;
    }
    Status built;
    // Built and given its close handler in one task, so no close can slip in between and leave
    // the consent waiting.
    app.post_and_wait([&app, &built, &card, generation] {
      built = app.create_window(window_options(card.token));
      if (!built) return;
      shown_generation = generation;
      (void)app.set_window_event_handler(kLabel, [generation](platform::WindowEvent event) {
        if (event == platform::WindowEvent::Destroyed && shown_generation == generation) shown_generation = 0;
        resolve_generation(generation, ConsentDecision::Deny);
        return false;
      });
    });
    if (!built) {
      log("consent", "window build failed: {} — falling back to native dialog", built.error());
      clear_generation(generation);
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    log("consent", "window build failed: {} — falling back to native dialog", e.what());
    clear_generation(generation);
    return std::nullopt;
  }

  ConsentDecision decision = ConsentDecision::Deny;
  try {
    decision = answer.get();
  } catch (const std::future_error&) {
    decision = ConsentDecision::Deny;  // replaced by a newer card
  }

  try {
    // Only this card's own window: a newer card's window stays.
    app.post_and_wait([&app, generation] {
      if (shown_generation == generation && app.has_window(kLabel)) (void)app.close_window(kLabel);
    });
  } catch (const std::exception& e) {
    log("consent", "closing the card failed: {}", e.what());
  }
  clear_generation(generation);
  return decision;
}

void resolve(std::string_view token, ConsentDecision decision) {
  resolve_if([token](const Pending& p) { return p.token == token; }, decision);
}

void clear_pending(std::string_view token) {
  std::optional<Pending> dropped;
  std::lock_guard guard(STATE().lock);
  if (STATE().pending && STATE().pending->token == token) {
    dropped = std::move(STATE().pending);
    STATE().pending.reset();
  }
}

void deny_all() {
  std::optional<Pending> taken;
  {
    std::lock_guard guard(STATE().lock);
    STATE().closed = true;
    taken = std::move(STATE().pending);
    STATE().pending.reset();
  }
  if (taken) taken->sender.set_value(ConsentDecision::Deny);
}

Result<nlohmann::ordered_json> consent_payload(std::string_view window_label, std::string_view token) {
  if (window_label != kLabel) return Error{"forbidden"};
  std::lock_guard guard(STATE().lock);
  if (!STATE().pending || STATE().pending->token != token) return Error{"no matching pending consent"};
  return STATE().pending->payload.to_json();
}

Status consent_respond(std::string_view window_label, std::string_view token, std::string_view decision) {
  if (window_label != kLabel) return Error{"forbidden"};
  resolve(token, consent::decision_from(decision));
  return {};
}

}  // namespace ombrix::consent_window
