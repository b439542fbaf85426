#include "session_rules.hpp"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace ombrix::servicekit {

std::string random_hex(std::size_t bytes) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not initialise");
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  std::string out(bytes * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  out.pop_back();
  return out;
}

SessionRules::SessionRules(bool random_tokens) : random_(random_tokens) {}

std::string SessionRules::make_token(const char* prefix) {
  std::string token = prefix + std::to_string(++counter_);
  if (random_) token += "-" + random_hex(16);
  secrets_.push_back(token);
  return token;
}

std::string SessionRules::issue_cookie() {
  std::lock_guard guard(mutex_);
  std::string value = make_token("session-");
  cookies_.insert(value);
  return value;
}

void SessionRules::accept_cookie(const std::string& value) {
  std::lock_guard guard(mutex_);
  cookies_.insert(value);
  secrets_.push_back(value);
}

std::optional<std::string> SessionRules::enroll(const std::string& cookie, Device device, std::int64_t now) {
  std::lock_guard guard(mutex_);
  if (device.id.empty() || cookies_.count(cookie) == 0) return std::nullopt;
  ++enrolments_;
  std::string token = make_token("drt-secret-");
  live_refresh_[token] = device.id;
  current_refresh_ = token;
  device.enrolled_at = now;
  auto same = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == device.id; });
  if (same != devices_.end())
    *same = std::move(device);
  else
    devices_.push_back(std::move(device));
  return token;
}

std::optional<TokenPair> SessionRules::refresh(const std::string& refresh_token) {
  std::lock_guard guard(mutex_);
  ++refreshes_;
  auto it = live_refresh_.find(refresh_token);
  if (it == live_refresh_.end()) {
    ++refused_;
    return std::nullopt;
  }
  std::string device = it->second;
  live_refresh_.erase(it);
  TokenPair pair;
  pair.refresh = make_token("drt-secret-");
  pair.access = make_token("access-secret-");
  live_refresh_[pair.refresh] = device;
  live_access_[pair.access] = device;
  current_refresh_ = pair.refresh;
  return pair;
}

std::optional<std::string> SessionRules::device_for_bearer(const std::string& authorization) const {
  if (authorization.rfind("Bearer ", 0) != 0) return std::nullopt;
  std::lock_guard guard(mutex_);
  auto it = live_access_.find(authorization.substr(7));
  if (it == live_access_.end()) return std::nullopt;
  return it->second;
}

void SessionRules::revoke_all() {
  std::lock_guard guard(mutex_);
  live_refresh_.clear();
}

std::vector<Device> SessionRules::devices() const {
  std::lock_guard guard(mutex_);
  return devices_;
}

std::optional<Device> SessionRules::device(const std::string& id) const {
  std::lock_guard guard(mutex_);
  for (const auto& d : devices_)
    if (d.id == id) return d;
  return std::nullopt;
}

std::size_t SessionRules::enrolments() const {
  std::lock_guard guard(mutex_);
  return enrolments_;
}
std::size_t SessionRules::refreshes() const {
  std::lock_guard guard(mutex_);
  return refreshes_;
}
std::size_t SessionRules::refused_refreshes() const {
  std::lock_guard guard(mutex_);
  return refused_;
}
std::string SessionRules::current_refresh_token() const {
  std::lock_guard guard(mutex_);
  return current_refresh_;
}
std::vector<std::string> SessionRules::secrets() const {
  std::lock_guard guard(mutex_);
  return secrets_;
}

}  // namespace ombrix::servicekit
