#include "computeruse_gate.hpp"

#include "computeruse_optin.hpp"
#include "log.hpp"
#include "relay.hpp"
#include "relay_computeruse.hpp"
#include "yoyo.hpp"

namespace ombrix::relay {
namespace {

using json = nlohmann::json;

constexpr std::string_view kTitle = "Cho phép trợ lý điều khiển máy tính?";
constexpr std::string_view kDetail =
    "Cho phép trợ lý điều khiển chính máy tính này: di chuyển chuột, gõ phím và thao tác trên các ứng dụng đang mở. "
    "Quyền chỉ có hiệu lực trong 15 phút, sau đó trợ lý sẽ hỏi lại.";

}  // namespace

std::optional<std::string> opt_in_gate(bool enabled) {
  if (enabled) return std::nullopt;
  return std::string(kOptInOffText);
}

Result<bool> computeruse_action_class(std::string_view args) {
  auto action = arg_str(args, "action");
  if (!action) return Error{"thiếu trường `action` cho thao tác điều khiển máy tính"};
  for (std::string_view read : {"capture", "list_apps", "get_window_state"})
    if (*action == read) return false;
  for (std::string_view control : {"key", "type", "drag", "click", "scroll", "set_value", "focus_app", "launch_app"})
    if (*action == control) return true;
  return Error{fmt::format("thao tác điều khiển máy tính không được hỗ trợ: `{}`", *action)};
}

consent_window::CardRequest control_card(std::string_view nonce) {
  return consent_window::CardRequest{
      .token = std::string(nonce),
      .title = std::string(kTitle),
      .action_label = "điều khiển máy tính",
      .level_label = "điều khiển máy",
      .level_class = "danger",
      .action_text = std::string(kDetail),
      .remember_scope = "điều khiển máy tính trong 15 phút tới",
      .can_remember = true,
  };
}

ControlDialog control_dialog() {
  return ControlDialog{
      .title = std::string(kTitle),
      .body = std::string(kDetail),
      .remember = "Cho phép trợ lý điều khiển máy tính trong 15 phút tới mà không hỏi lại từng thao tác?",
  };
}

grants::StoredGrant control_session_grant(std::int64_t now) {
  return grants::StoredGrant{
      .tool = "computer_use",
      .root = std::nullopt,
      .max_sensitivity = grants::Sensitivity::Execute,
      .command = std::nullopt,
      .label = "Điều khiển máy tính (phiên 15 phút)",
      .created_at = now,
      .expires_at = now + kControlSessionSeconds,
  };
}

Status confirm_computeruse_control(std::string_view nonce, std::int64_t now, bool auto_run, const ControlAsk& ask) {
  if (auto_run) {
    log("relay", "YOYO auto-allow computer_use control (session, no card)");
    return {};
  }
  if (grants::computeruse_session_valid(now)) return {};
  std::optional<ConsentDecision> answer = ask.card(control_card(nonce));
  if (!answer) answer = ask.dialog(control_dialog());
  switch (*answer) {
    case ConsentDecision::Deny:
      return Error{std::string(kControlDeniedText)};
    case ConsentDecision::Once:
      return {};
    case ConsentDecision::Always:
      grants::remember(control_session_grant(now));
      return {};
  }
  return Error{std::string(kControlDeniedText)};
}

ComputerUseDeps default_computeruse_deps() {
  return ComputerUseDeps{
      .opt_in = computeruse_optin::is_enabled,
      .readiness = relay_computeruse::readiness,
      .confirm_control = nullptr,
  };
}

Result<json> run_computer_use(std::string_view nonce, std::string_view args, const ComputerUseDeps& deps) {
  if (auto off = opt_in_gate(deps.opt_in())) return Error{*off};
  auto control = computeruse_action_class(args);
  if (!control) return Error{control.error()};

  const json ready = deps.readiness();
  if (!computeruse_ready(ready)) {
    if (ready.is_object() && ready.contains("message") && ready["message"].is_string())
      return Error{ready["message"].get<std::string>()};
    return Error{"Chưa thể điều khiển máy tính. Hãy kiểm tra cài đặt và quyền."};
  }

  if (*control) {
    if (auto allowed = deps.confirm_control(nonce); !allowed) return Error{allowed.error()};
  }

  if (!relay_computeruse::driver_path())
    return Error{fmt::format("computer-use chưa sẵn sàng: chưa cài cua-driver. {}", relay_computeruse::kInstallHint)};
  auto call = relay_computeruse::resolve_call(args);
  if (!call) return Error{call.error()};

  auto guard = relay_computeruse::session_lock();
  auto session = relay_computeruse::ensure_session(guard);
  if (!session) {
    guard.clear();
    return Error{session.error()};
  }
  if (!guard.slot()) return Error{"không tạo được phiên cua-driver"};
  auto result = (*session)->call_tool(call->tool, call->arguments, relay_computeruse::limits().call);
  if (!result) {
    guard.clear();
    return Error{result.error()};
  }
  return std::move(*result);
}

Outcome run_computer_use(Connection& conn, const SignedDirective& directive, std::int64_t) {
  ComputerUseDeps deps = default_computeruse_deps();
  deps.confirm_control = [&conn](std::string_view nonce) {
    ControlAsk ask{
        .card = [&conn](const consent_window::CardRequest& card) { return consent_window::confirm(conn.app, card); },
        .dialog =
            [&conn](const ControlDialog& d) { return consent::confirm_decision(conn.app, d.title, d.body, d.remember); },
    };
    return confirm_computeruse_control(nonce, now_unix(), yoyo::ENABLED.load(), ask);
  };
  return run_computer_use(directive.nonce, directive.args, deps);
}

bool computeruse_ready(const nlohmann::json& record) {
  return record.is_object() && record.contains("ready") && record["ready"].is_boolean() && record["ready"].get<bool>();
}

}  // namespace ombrix::relay
