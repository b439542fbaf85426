#pragma once

// Shared by the outbox tests: a private temporary data folder, an in-memory application that
// points at it, records that are easy to tell apart, and the outbox's process-wide state reset.

#include "fake_app.hpp"
#include "msg_outbox.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace ombrix::msg_outbox {

inline OutboxMessage message(int n, std::string thread = "t1") {
  OutboxMessage m;
  m.source = "zalo";
  m.kind = "user";
  m.thread_id = std::move(thread);
  m.sender_id = "s" + std::to_string(n);
  m.sender_name = "Người gửi " + std::to_string(n);
  m.msg_id = "m" + std::to_string(n);
  m.ts = std::to_string(1700000000000LL + n);
  m.preview = "xem trước";
  m.content = "nội dung " + std::to_string(n);
  m.thread_name = "Nhóm";
  m.msg_type = "text";
  m.is_self = n % 2 == 0;
  return m;
}

inline std::vector<OutboxMessage> messages(int first, int count) {
  std::vector<OutboxMessage> out;
  for (int i = first; i < first + count; ++i) out.push_back(message(i));
  return out;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline void reset_state() {
  reset_path_for_tests();
  QUEUED = 0;
  SENT = 0;
  DROPPED = 0;
  LAST_SENT_AT_MS = 0;
  DRAIN_NOW = false;
  SHUTDOWN = false;
  std::lock_guard guard(LAST_ERROR.lock);
  LAST_ERROR.text.clear();
}

// A fresh folder of the test's own under the temporary folder; empty when none could be made.
inline std::string make_root() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ombrix-outbox-XXXXXX").string();
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// Removes it, also after a test made it unreadable.
inline void remove_root(const std::string& root) {
  if (root.empty()) return;
  std::error_code ec;
  std::filesystem::permissions(root, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(root, ec);
}

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    root = make_root();
    ASSERT_FALSE(root.empty());
    data = root + "/share/com.ombrix.desktop";
    app->set_dirs(data, root + "/config");
    file = data + "/messages-outbox.jsonl";
  }
  void TearDown() override {
    remove_root(root);
    reset_state();
  }

  // The records of the file, failing the test on a read error.
  std::vector<OutboxMessage> records() {
    auto loaded = load(file);
    EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error());
    return loaded.ok() ? loaded->records : std::vector<OutboxMessage>{};
  }

  void make_data_folder() { std::filesystem::create_directories(data); }

  std::shared_ptr<platform::FakeApp> app = std::make_shared<platform::FakeApp>();
  std::string root;
  std::string data;
  std::string file;
};

}  // namespace ombrix::msg_outbox
