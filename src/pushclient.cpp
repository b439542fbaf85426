#include "pushclient.hpp"

#include "keychain.hpp"
#include "log.hpp"
#include "ombrix/build_settings.hpp"

namespace ombrix::pushclient {

std::optional<std::string> keyring_get(std::string_view account) {
  auto read = platform::keychain()->get(build::keychain_service, account);
  if (!read) {
    log("pushclient", "keyring get {}: {}", account, read.error());
    return std::nullopt;
  }
  return std::move(read.value());
}

void keyring_set(std::string_view account, std::string_view value) {
  auto written = platform::keychain()->set(build::keychain_service, account, value);
  if (!written) log("pushclient", "keyring set {}: {}", account, written.error());
}

void keyring_delete(std::string_view account) {
  auto removed = platform::keychain()->remove(build::keychain_service, account);
  if (!removed) log("pushclient", "keyring delete {}: {}", account, removed.error());
}

}  // namespace ombrix::pushclient

// ---- service calls ----

#include "jsonrec.hpp"

#include <atomic>

namespace ombrix::pushclient {
namespace {

std::atomic<long long>& session_limit_ms() {
  static auto* limit = new std::atomic<long long>(kSessionTimeLimit.count());
  return *limit;
}

}  // namespace

Result<RefreshResp> RefreshResp::decode(const nlohmann::json& v) {
  if (auto s = jsonrec::require_object(v); !s) return Error{s.error()};
  auto access = jsonrec::required_string(v, "access_token");
  if (!access) return Error{access.error()};
  auto refresh = jsonrec::required_string(v, "refresh_token");
  if (!refresh) return Error{refresh.error()};
  return RefreshResp{std::move(access.value()), std::move(refresh.value())};
}

Result<EnrollResp> EnrollResp::decode(const nlohmann::json& v) {
  if (auto s = jsonrec::require_object(v); !s) return Error{s.error()};
  auto token = jsonrec::required_string(v, "device_refresh_token");
  if (!token) return Error{token.error()};
  auto id = jsonrec::required_string(v, "device_id");
  if (!id) return Error{id.error()};
  return EnrollResp{std::move(token.value()), std::move(id.value())};
}

void set_session_time_limit_for_tests(std::chrono::milliseconds limit) { session_limit_ms() = limit.count(); }

std::optional<httpclient::Client> http_client() {
  httpclient::Limits limits;
  limits.total = std::chrono::milliseconds(session_limit_ms().load());
  limits.max_body = kSessionMaxBody;
  auto client = httpclient::Client::build(limits);
  if (!client) {
    log("pushclient", "build http client: {}", client.error());
    return std::nullopt;
  }
  return std::move(client.value());
}

RefreshResult post_refresh(const httpclient::Client& client, const std::string& url, const nlohmann::json& body) {
  httpclient::Request request;
  request.method = "POST";
  request.url = url;
  request.json_body = body.dump();
  auto reply = client.send(request);
  if (!reply) {
    log("pushclient", "POST {} failed: {}", url, reply.error());
    return {};
  }
  if (reply->status == 401) {
    log("pushclient", "POST {} status 401 (device token revoked)", url);
    return {RefreshOutcome::revoked, std::nullopt};
  }
  if (reply->success()) {
    std::string why;
    try {
      auto decoded = RefreshResp::decode(nlohmann::json::parse(reply->body));
      if (decoded) return {RefreshOutcome::tokens, std::move(decoded.value())};
      why = decoded.error();
    } catch (const nlohmann::json::exception& e) {
      why = e.what();
    }
    log("pushclient", "POST {} decode failed: {}", url, why);
    return {};
  }
  log("pushclient", "POST {} status {}", url, reply->status_text());
  return {};
}

namespace detail {

std::optional<std::string> call(const httpclient::Client& client, const std::string& method, const std::string& url,
                                const nlohmann::json* body, const std::optional<std::string>& bearer) {
  httpclient::Request request;
  request.method = method;
  request.url = url;
  if (body != nullptr) request.json_body = body->dump();
  request.bearer = bearer;
  auto reply = client.send(request);
  if (!reply) {
    log("pushclient", "{} {} failed: {}", method, url, reply.error());
    return std::nullopt;
  }
  if (!reply->success()) {
    log("pushclient", "{} {} status {}", method, url, reply->status_text());
    return std::nullopt;
  }
  return std::move(reply->body);
}

}  // namespace detail
}  // namespace ombrix::pushclient
