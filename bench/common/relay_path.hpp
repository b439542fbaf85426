#pragma once
// What the relay benchmarks share: the development service in this process on a free port, a
// device session, the grants in a private test keyring, the relay's own stream connection on a
// thread of its own, and the moment the service receives each result report. The bare sides
// use libcurl directly, trusting only the service's certificate, over one kept connection.

#include "devservice.hpp"
#include "fake_app.hpp"
#include "keychain.hpp"
#include "ombrix/build_settings.hpp"
#include "relay.hpp"
#include "secret_keychain.hpp"
#include "settings.hpp"
#include "support/private_keyring.hpp"
#include "timing.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::bench {

using Clock = std::chrono::steady_clock;

inline double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The moments the service received requests, by key (a call id, or a bare request's number).
class Arrivals {
 public:
  void record(const std::string& key, std::string body) {
    std::lock_guard guard(mutex_);
    seen_[key] = {Clock::now(), std::move(body)};
    cv_.notify_all();
  }
  // The arrival of `key` and its body; throws after a generous wait.
  std::pair<Clock::time_point, std::string> wait(const std::string& key) {
    std::unique_lock held(mutex_);
    if (!cv_.wait_for(held, std::chrono::seconds(120), [&] { return seen_.contains(key); }))
      throw std::runtime_error("nothing arrived for " + key);
    return seen_[key];
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::pair<Clock::time_point, std::string>> seen_;
};

// The development service and the relay's stream, as the program has them.
class RelayPath {
 public:
  RelayPath() : dev_(options()) {
    settings::override_service_for_tests({dev_.origin(), std::string(build::extra_ca_file)});
    platform::set_keychain(std::make_shared<platform::SecretKeychain>(std::string(build::app_id)));
    auto& session = dev_.session();
    auto refresh = session.enroll(session.issue_cookie(), {"bench-device", "bench", "macos", 0}, devservice::now_unix());
    auto tokens = refresh ? session.refresh(*refresh) : std::nullopt;
    if (!tokens) throw std::runtime_error("cannot make a session");
    access_ = tokens->access;
    // The service's own result route, with the moment of arrival noted.
    dev_.http().on("POST", "/api/v1/me/desktop/relay/result", [this](const devservice::Received& r) {
      if (!dev_.session().device_for_bearer(r.header("Authorization"))) return devservice::error_reply(401, "unauthorized");
      auto body = devservice::json_body(r);
      if (!body || !body->contains("call_id")) return devservice::error_reply(400, "call_id");
      arrivals_.record((*body)["call_id"].get<std::string>(), r.body);
      return devservice::json_reply(nlohmann::json::object());
    });
    // The bare side's route: the same checks, the same answer.
    dev_.http().on("POST", "/bench/bare", [this](const devservice::Received& r) {
      if (!dev_.session().device_for_bearer(r.header("Authorization"))) return devservice::error_reply(401, "unauthorized");
      auto body = devservice::json_body(r);
      if (!body || !body->contains("call_id")) return devservice::error_reply(400, "call_id");
      arrivals_.record("bare-" + (*body)["call_id"].get<std::string>(), r.body);
      return devservice::json_reply(nlohmann::json::object());
    });
    verifier_.emplace(relay::DirectiveVerifier::from_b64(dev_.directives().public_key_b64()).value());
    conn_ = std::make_unique<relay::Connection>(relay::Connection{app_, *verifier_, nonces_, access_, "bench-device"});
    relay_ = std::thread([this] { relay::run_stream(*conn_); });
    for (int i = 0; i < 1200 && dev_.streams().open_streams("bench-device") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (dev_.streams().open_streams("bench-device") == 0) throw std::runtime_error("the relay did not connect");
  }
  ~RelayPath() {
    dev_.stop();
    relay_.join();
  }

  devservice::DevService& dev() { return dev_; }
  const std::string& access() const { return access_; }
  Arrivals& arrivals() { return arrivals_; }

  // Puts one directive on the stream; answers the moment it went out and its call id.
  std::pair<Clock::time_point, std::string> send(const std::string& tool, const std::string& args) {
    const std::string call_id = fmt::format("bench-{}", ++calls_);
    auto directive = dev_.directives().make(tool, args, "bench-device", servicekit::Tamper::None, devservice::now_unix());
    const std::string frame = servicekit::call_frame(call_id, directive);
    auto start = Clock::now();
    dev_.streams().send("bench-device", "directive", frame);
    return {start, call_id};
  }

 private:
  static devservice::Options options() {
    devservice::Options o = devservice::default_options();
    o.port = 0;
    return o;
  }

  testing::PrivateKeyring keyring_;  // first: it points D-Bus and HOME at its own
  devservice::DevService dev_;
  std::string access_;
  Arrivals arrivals_;
  platform::FakeApp app_;
  std::optional<relay::DirectiveVerifier> verifier_;
  relay::NonceCache nonces_{relay::kNonceTtl};
  std::unique_ptr<relay::Connection> conn_;
  std::thread relay_;
  int calls_ = 0;
};

inline size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// One libcurl handle kept for the bare side: it trusts only the service's certificate and keeps
// its connection between requests.
class BareCurl {
 public:
  BareCurl(std::string ca_file, std::string token) : ca_(std::move(ca_file)), token_(std::move(token)) {
    handle_ = curl_easy_init();
    if (!handle_) throw std::runtime_error("curl_easy_init");
  }
  ~BareCurl() { curl_easy_cleanup(handle_); }
  BareCurl(const BareCurl&) = delete;
  BareCurl& operator=(const BareCurl&) = delete;

  // POSTs `body` with its content type; answers the reply body (throws on a failure).
  std::string post(const std::string& url, const std::string& content_type, const std::string& body) {
    curl_easy_reset(handle_);
    std::string reply;
    curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + content_type).c_str());
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(handle_, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle_, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
    curl_easy_setopt(handle_, CURLOPT_XOAUTH2_BEARER, token_.c_str());
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &reply);
    CURLcode rc = curl_easy_perform(handle_);
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK || status < 200 || status > 299)
      throw std::runtime_error(fmt::format("bare POST {}: {} {}", url, curl_easy_strerror(rc), status));
    return reply;
  }

 private:
  std::string ca_;
  std::string token_;
  CURL* handle_ = nullptr;
};

}  // namespace ombrix::bench
