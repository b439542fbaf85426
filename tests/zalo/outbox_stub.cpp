#include "outbox_stub.hpp"

#include <mutex>

namespace ombrix::msg_outbox {

std::mutex FILE_LOCK;
std::atomic<std::uint64_t> QUEUED{0};
std::atomic<std::uint64_t> SENT{0};
std::atomic<std::uint64_t> DROPPED{0};
std::atomic<std::uint64_t> LAST_SENT_AT_MS{0};
std::atomic<bool> DRAIN_NOW{false};
std::atomic<bool> SHUTDOWN{false};
LastError LAST_ERROR;

namespace {
std::mutex lock;
std::vector<OutboxMessage> appended;
bool failing = false;
bool drain = false;
}  // namespace

std::string last_error() {
  std::lock_guard g(LAST_ERROR.lock);
  return LAST_ERROR.text;
}

Stats stats() {
  return Stats{QUEUED.load(), SENT.load(), DROPPED.load(), LAST_SENT_AT_MS.load(), last_error()};
}

bool append(platform::App&, const OutboxMessage& record) {
  std::lock_guard g(lock);
  if (failing) {
    record_failure("không ghi được tin nhắn vào hàng đợi: disk full");
    return false;
  }
  appended.push_back(record);
  ++QUEUED;
  return true;
}

void record_failure(std::string text) {
  std::lock_guard g(LAST_ERROR.lock);
  LAST_ERROR.text = std::move(text);
}

void start(platform::AppHandle) {
  std::lock_guard g(lock);
  if (drain) return;
  drain = true;
}

void stop() {
  std::lock_guard g(lock);
  drain = false;
}

bool running() {
  std::lock_guard g(lock);
  return drain;
}

}  // namespace ombrix::msg_outbox

namespace ombrix::test::outbox_stub {

std::vector<msg_outbox::OutboxMessage> records() {
  std::lock_guard g(msg_outbox::lock);
  return msg_outbox::appended;
}
void fail_appends(bool on) {
  std::lock_guard g(msg_outbox::lock);
  msg_outbox::failing = on;
}
void use_folder(platform::FakeApp&, const std::string&) {}

}  // namespace ombrix::test::outbox_stub
