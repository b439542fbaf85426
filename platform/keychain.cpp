#include "keychain.hpp"

namespace ombrix::platform {
namespace {

std::mutex& current_lock() {
  static auto* m = new std::mutex;
  return *m;
}

std::shared_ptr<Keychain>& current() {
  static auto* k = new std::shared_ptr<Keychain>(std::make_shared<MemoryKeychain>());
  return *k;
}

std::string key_of(std::string_view service, std::string_view account) {
  return std::string(service) + "/" + std::string(account);
}

}  // namespace

std::shared_ptr<Keychain> keychain() {
  std::lock_guard guard(current_lock());
  return current();
}

void set_keychain(std::shared_ptr<Keychain> keychain) {
  std::lock_guard guard(current_lock());
  current() = std::move(keychain);
}

Result<std::optional<std::string>> MemoryKeychain::get(std::string_view service, std::string_view account) {
  std::lock_guard guard(mutex_);
  if (fail_reads_) return Error{"keychain read failed"};
  auto it = items_.find(key_of(service, account));
  if (it == items_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

Status MemoryKeychain::set(std::string_view service, std::string_view account, std::string_view value) {
  std::lock_guard guard(mutex_);
  if (fail_writes_) return Error{"keychain write failed"};
  items_[key_of(service, account)] = std::string(value);
  ++changes_;
  return {};
}

Status MemoryKeychain::remove(std::string_view service, std::string_view account) {
  std::lock_guard guard(mutex_);
  if (fail_writes_) return Error{"keychain write failed"};
  items_.erase(key_of(service, account));
  ++changes_;
  return {};
}

std::optional<std::uint64_t> MemoryKeychain::change_count() {
  std::lock_guard guard(mutex_);
  return changes_;
}

void MemoryKeychain::fail_reads(bool on) {
  std::lock_guard guard(mutex_);
  fail_reads_ = on;
}

void MemoryKeychain::fail_writes(bool on) {
  std::lock_guard guard(mutex_);
  fail_writes_ = on;
}

std::map<std::string, std::string> MemoryKeychain::items() const {
  std::lock_guard guard(mutex_);
  return {items_.begin(), items_.end()};
}

}  // namespace ombrix::platform
