#include "outbox_probe.hpp"

#include "fake_app.hpp"

#include <chrono>
#include <filesystem>

// The real outbox under the watch's tests: records are read back from its file, and appends are
// made to fail by putting a folder where the file belongs.
namespace ombrix::test::outbox_probe {
namespace {

std::string& folder() {
  static auto& f = *new std::string;
  return f;
}
std::string file() { return folder() + "/" + std::string(msg_outbox::kFileName); }

}  // namespace

void use_folder(platform::FakeApp& app, const std::string& dir) {
  folder() = dir;
  app.set_dirs(dir, dir);
  msg_outbox::DrainTimings t;
  t.slice = std::chrono::milliseconds(10);
  t.idle = std::chrono::milliseconds(50);
  t.folder_retry = std::chrono::milliseconds(50);
  t.backoff_scale = 0.001;
  msg_outbox::set_drain_timings_for_tests(t);
  // Nobody is signed in: the drain keeps every message and never waits for the main thread.
  msg_outbox::set_access_source_for_tests([](platform::App&) { return std::optional<pushclient::Access>(); });
}

std::vector<msg_outbox::OutboxMessage> records() {
  if (std::filesystem::is_directory(file())) return {};
  auto loaded = msg_outbox::load(file());
  return loaded ? loaded->records : std::vector<msg_outbox::OutboxMessage>{};
}

void fail_appends(bool on) {
  std::error_code ec;
  const std::string kept = file() + ".kept";
  if (on) {
    std::filesystem::rename(file(), kept, ec);
    std::filesystem::create_directories(file(), ec);
  } else {
    std::filesystem::remove_all(file(), ec);
    std::filesystem::rename(kept, file(), ec);
  }
}

}  // namespace ombrix::test::outbox_probe
