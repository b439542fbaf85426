#include "outbox/fault_injection.hpp"
#include "outbox/outbox_fixture.hpp"
#include "settings.hpp"
#include "support/test_service.hpp"

#include <gmock/gmock.h>

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace ombrix::msg_outbox {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kBatch = "/api/v1/me/messages:batch";
const std::string kToken = "access-token-secret-7";

template <typename F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Verdicts naming every uploaded message by its full key.
std::string all(const testing::Received& r, const std::string& status) {
  nlohmann::json results = nlohmann::json::array();
  const auto body = nlohmann::json::parse(r.body);
  for (const auto& m : body["messages"]) {
    results.push_back({{"msg_id", m["msg_id"]}, {"source", m["source"]}, {"thread_id", m["thread_id"]}, {"status", status}});
  }
  return nlohmann::json{{"results", results}}.dump();
}

std::vector<std::string> uploaded_ids(const testing::Received& r) {
  std::vector<std::string> out;
  const auto body = nlohmann::json::parse(r.body);
  for (const auto& m : body["messages"]) out.push_back(m["msg_id"]);
  return out;
}

// A copy of TwoProcessesAppendingAndDrainingDeliverEveryRecordOnce: this same program started
// again with these variables (a fork of the test, which has the service's threads, could hang in
// a lock one of them held). It drains to the parent's service while it appends kCopyRecords
// records, then waits for the file to empty. Only the exit code speaks: 2, an append was refused;
// 3, the file did not empty.
const char* const kCopyData = "OMBRIX_TEST_COPY_DATA";
const char* const kCopyConfig = "OMBRIX_TEST_COPY_CONFIG";
const char* const kCopyOrigin = "OMBRIX_TEST_COPY_ORIGIN";
const char* const kCopyCa = "OMBRIX_TEST_COPY_CA";
const char* const kCopyPrefix = "OMBRIX_TEST_COPY_PREFIX";
constexpr int kCopyRecords = 400;

[[noreturn]] void run_copy() {
  settings::override_service_for_tests({std::getenv(kCopyOrigin), std::getenv(kCopyCa)});
  auto app = std::make_shared<platform::FakeApp>();
  const std::string data = std::getenv(kCopyData);
  const std::string prefix = std::getenv(kCopyPrefix);
  app->set_dirs(data, std::getenv(kCopyConfig));
  DrainTimings t;
  t.slice = std::chrono::milliseconds(20);
  t.idle = std::chrono::milliseconds(200);
  t.folder_retry = std::chrono::milliseconds(100);
  t.backoff_scale = 0.002;
  t.request_limit = std::chrono::milliseconds(10000);
  set_drain_timings_for_tests(t);
  set_access_source_for_tests(
      [](platform::App&) -> std::optional<pushclient::Access> { return pushclient::Access{kToken, "device-1"}; });
  int code = 0;
  start(app);
  // Appends spread over the drain's passes.
  for (int i = 0; i < kCopyRecords; ++i) {
    OutboxMessage m = message(i);
    m.msg_id = prefix + std::to_string(i);
    m.content = std::string(1200, 'c');
    if (!append(*app, m)) code = 2;
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string file = data + "/messages-outbox.jsonl";
  if (!eventually([&] {
        auto left = load(file);
        return left.ok() && left->records.empty();
      }, std::chrono::seconds(90))) {
    code = 3;
  }
  stop();
  std::_Exit(code);
}

// Becomes the copy once the program has started, before any test runs.
class CopyMode : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv(kCopyData)) run_copy();
  }
};
::testing::Environment* const kCopyMode = ::testing::AddGlobalTestEnvironment(new CopyMode);

class DrainTest : public OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    DrainTimings t;
    t.slice = std::chrono::milliseconds(20);
    t.idle = std::chrono::milliseconds(200);
    t.folder_retry = std::chrono::milliseconds(100);
    t.backoff_scale = 0.002;  // 5 s -> 10 ms
    t.request_limit = std::chrono::milliseconds(10000);
    set_drain_timings_for_tests(t);
    set_access_source_for_tests([this](platform::App&) -> std::optional<pushclient::Access> {
      if (!signed_in) return std::nullopt;
      return pushclient::Access{kToken, "device-1"};
    });
    make_data_folder();
  }
  void TearDown() override {
    stop();
    set_access_source_for_tests(nullptr);
    set_drain_timings_for_tests({});
    OutboxTest::TearDown();
  }
  void set_backoff_scale(double scale) {
    DrainTimings t;
    t.slice = std::chrono::milliseconds(20);
    t.idle = std::chrono::milliseconds(200);
    t.backoff_scale = scale;
    t.request_limit = std::chrono::milliseconds(10000);
    set_drain_timings_for_tests(t);
  }

  testing::TestService service;
  std::atomic<bool> signed_in{true};
};

TEST_F(DrainTest, UploadsTheOldestFiftyAtATimeAndEmptiesTheFile) {
  ASSERT_TRUE(rewrite(file, messages(0, 120)).ok());
  set_backoff_scale(100);  // any back-off would outlast the test: full replies never wait
  service.on("POST", kBatch, [](const testing::Received& r) { return testing::Reply::json(all(r, "stored")); });
  start(app);
  EXPECT_TRUE(running());
  ASSERT_TRUE(eventually([&] { return SENT.load() == 120; }));
  // Cut when the pass ends, which is after the last reply is counted.
  EXPECT_TRUE(eventually([&] { return read_file(file).empty(); })) << "an emptied outbox is cut to nothing";
  EXPECT_EQ(QUEUED.load(), 0u);
  EXPECT_GT(LAST_SENT_AT_MS.load(), 1700000000000u);
  EXPECT_EQ(last_error(), "");

  auto requests = service.requests("POST", kBatch);
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::string> first;
  for (int i = 0; i < 50; ++i) first.push_back("m" + std::to_string(i));
  EXPECT_EQ(uploaded_ids(requests[0]), first);
  EXPECT_EQ(uploaded_ids(requests[1]).front(), "m50");
  EXPECT_EQ(uploaded_ids(requests[2]).size(), 20u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + kToken);
  EXPECT_THAT(requests[0].header("Content-Type"), HasSubstr("application/json"));
  // A free-form body: keys in byte order at every level.
  const auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(requests[0].body.rfind(R"({"device_id":"device-1","messages":[{"content":"nội dung 0","is_self":true,)", 0), 0u)
      << requests[0].body.substr(0, 120);
  EXPECT_EQ(OutboxMessage::from_line(body["messages"][7].dump()), message(7));
}

TEST_F(DrainTest, FailuresKeepEveryMessageAndSetTheirText) {
  ASSERT_TRUE(rewrite(file, messages(0, 3)).ok());
  struct Case {
    testing::Reply reply;
    std::string text;
  };
  const std::vector<Case> cases = {
      {testing::Reply::status_only(401), "phiên đăng nhập OmbrixPA hết hạn — hãy đăng nhập lại trong ứng dụng (mã 401) — sẽ thử lại"},
      {testing::Reply::status_only(429), "máy chủ OmbrixPA đang quá tải (mã 429) — sẽ thử lại"},
      {testing::Reply::status_only(503), "máy chủ OmbrixPA đang lỗi (mã 503) — sẽ thử lại"},
      {testing::Reply::status_only(418), "máy chủ OmbrixPA trả về lỗi (mã 418) — sẽ thử lại"},
      {testing::Reply::json("{\"results\": [" + kToken), "không đọc được trả lời từ OmbrixPA: invalid JSON at byte 14"},
      {testing::Reply::json(""), "không đọc được trả lời từ OmbrixPA: empty reply"},
      // A number past the range of a double is a reply that cannot be read, not the drain's end.
      {testing::Reply::json(R"({"results":[{"msg_id":"m1","status":"stored","index":1e400}]})"),
       "không đọc được trả lời từ OmbrixPA: JSON error 406"},
      {testing::Reply::json(R"({"result":[]})"), "máy chủ OmbrixPA trả lời không đúng định dạng — sẽ thử lại"},
      {testing::Reply::json(R"({"results":{}})"), "máy chủ OmbrixPA trả lời không đúng định dạng — sẽ thử lại"},
      {testing::Reply::json(R"([])"), "máy chủ OmbrixPA trả lời không đúng định dạng — sẽ thử lại"},
      {testing::Reply::json(R"({"results":[]})"), "máy chủ OmbrixPA chưa nhận tin nào trong gói vừa gửi — sẽ thử lại"},
      {testing::Reply::json(R"({"results":[{"msg_id":"m1","status":"Stored"},"x"]})"),
       "máy chủ OmbrixPA chưa nhận tin nào trong gói vừa gửi — sẽ thử lại"},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    service.reply("POST", kBatch, c.reply);
    service.clear_requests();
    start(app);
    EXPECT_TRUE(eventually([&] { return last_error() == c.text && service.count("POST", kBatch) >= 2; }))
        << "expected: " << c.text << "\nlast error: " << last_error();
    stop();
    EXPECT_EQ(records(), messages(0, 3)) << c.text;
    EXPECT_EQ(QUEUED.load(), 3u);
    EXPECT_EQ(SENT.load(), 0u);
  }

  signed_in = false;
  start(app);
  EXPECT_TRUE(eventually([&] { return last_error() == "chưa đăng nhập OmbrixPA trên máy này — tin nhắn vẫn được giữ lại"; }));
  stop();
  signed_in = true;

  service.stop();
  start(app);
  EXPECT_TRUE(eventually([&] { return last_error().starts_with("không gọi được OmbrixPA: "); })) << last_error();
  EXPECT_TRUE(last_error().ends_with(" — sẽ thử lại"));
  stop();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(records(), messages(0, 3));
  EXPECT_THAT(err, Not(HasSubstr(kToken)));
  EXPECT_THAT(err, HasSubstr("msg_outbox: máy chủ OmbrixPA đang lỗi (mã 503) — sẽ thử lại\n"));
}

TEST_F(DrainTest, AReplyThatSettlesNothingStopsTheChainAfterTheBatchAlreadySent) {
  ASSERT_TRUE(rewrite(file, messages(0, 150)).ok());
  set_backoff_scale(100);  // the back-off outlasts the test
  std::mutex lock;
  int calls = 0;  // under `lock`, which the body takes at its end: the service thread's last touch is seen
  service.on("POST", kBatch, [&](const testing::Received& r) {
    std::lock_guard guard(lock);
    if (calls++ == 0) return testing::Reply::json(R"({"results":[]})");
    return testing::Reply::json(all(r, "stored"));
  });
  start(app);
  const std::string stalled = "máy chủ OmbrixPA chưa nhận tin nào trong gói vừa gửi — sẽ thử lại";
  ASSERT_TRUE(eventually([&] { return SENT.load() == 50 && last_error() == stalled; }))
      << "the text of the reply that settled nothing outlasts the delivery after it";
  auto requests = service.requests("POST", kBatch);
  ASSERT_EQ(requests.size(), 2u) << "only the batch already sent follows a reply that settles nothing";
  EXPECT_EQ(uploaded_ids(requests[0]).front(), "m0");
  EXPECT_EQ(uploaded_ids(requests[1]).front(), "m50") << "the batch in flight is left out of the next";
  EXPECT_EQ(records().size(), 100u);
  EXPECT_EQ(records().front().msg_id, "m0");
  std::lock_guard guard(lock);
}

// The next body is handed to the upload thread while the first is in flight; a failed first
// upload (a failure status, or a reply that cannot be read) must keep it from going.
TEST_F(DrainTest, AFailedUploadKeepsTheBodyWaitingBehindItFromGoing) {
  ASSERT_TRUE(rewrite(file, messages(0, 150)).ok());
  set_backoff_scale(100);  // the back-off outlasts the test
  struct Case {
    testing::Reply reply;
    std::string text;
  };
  const std::vector<Case> cases = {
      {testing::Reply::status_only(503), "máy chủ OmbrixPA đang lỗi (mã 503) — sẽ thử lại"},
      {testing::Reply::json("{\"results\": ["), "không đọc được trả lời từ OmbrixPA: invalid JSON at byte 14"},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    service.clear_requests();
    service.on("POST", kBatch, [&](const testing::Received&) {
      // Time for the drain to hand the next body over before this reply comes.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return c.reply;
    });
    start(app);
    ASSERT_TRUE(eventually([&] { return last_error() == c.text; })) << last_error();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(service.count("POST", kBatch), 1u) << c.text;
    stop();
    EXPECT_EQ(records(), messages(0, 150)) << c.text;
  }
  (void)::testing::internal::GetCapturedStderr();
}

// The file is read a part at a time: lines cut by a part's end, a line longer than a part, blank
// and broken lines in between all keep their places, so every record is uploaded once and
// settled on its own line.
TEST_F(DrainTest, AFileLargerThanOneReadDrainsWhole) {
  std::vector<OutboxMessage> all_records;
  std::string content;
  for (int i = 0; i < 700; ++i) {
    OutboxMessage m = message(i);
    m.content = std::string(static_cast<std::size_t>(3000 + (i * 37) % 1500), static_cast<char>('a' + i % 26));
    if (i == 350) m.content = std::string(1500000, 'x');  // longer than one read
    all_records.push_back(m);
    content += m.to_line();
    if (i % 97 == 0) content += "   \n";
    if (i % 131 == 0) content += "{broken\n";
  }
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ASSERT_GT(content.size(), 4u << 20);
  std::mutex lock;
  std::multiset<std::string> uploaded;
  service.on("POST", kBatch, [&](const testing::Received& r) {
    auto ids = uploaded_ids(r);
    {
      std::lock_guard guard(lock);
      uploaded.insert(ids.begin(), ids.end());
    }
    return testing::Reply::json(all(r, "stored"));
  });
  ::testing::internal::CaptureStderr();
  start(app);
  EXPECT_EQ(QUEUED.load(), 700u);
  ASSERT_TRUE(eventually([&] { return SENT.load() == 700; })) << SENT.load();
  stop();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(records().empty());
  std::lock_guard guard(lock);
  EXPECT_EQ(uploaded.size(), 700u);
  for (const auto& m : all_records) EXPECT_EQ(uploaded.count(m.msg_id), 1u) << m.msg_id;
}

TEST_F(DrainTest, DeliversOnceTheServiceRecovers) {
  ASSERT_TRUE(rewrite(file, messages(0, 3)).ok());
  std::atomic<int> calls{0};
  service.on("POST", kBatch, [&](const testing::Received& r) {
    if (calls++ < 2) return testing::Reply::status_only(503);
    return testing::Reply::json(all(r, "duplicate"));
  });
  // The status line is told when the error comes and when it goes, once each.
  std::mutex told_lock;
  std::vector<std::string> told;
  set_error_listener([&] {
    std::lock_guard guard(told_lock);
    told.push_back(last_error());
  });
  start(app);
  ASSERT_TRUE(eventually([&] { return SENT.load() == 3; }));
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(last_error(), "") << "a delivery clears the last error";
  stop();
  set_error_listener({});
  std::lock_guard guard(told_lock);
  EXPECT_EQ(told, (std::vector<std::string>{"máy chủ OmbrixPA đang lỗi (mã 503) — sẽ thử lại", ""}));
}

TEST_F(DrainTest, RejectedMessagesAreDroppedWithTheirText) {
  std::vector<OutboxMessage> two = messages(0, 2);
  two[1].thread_name = "";
  two[1].thread_id = "t9";
  ASSERT_TRUE(rewrite(file, two).ok());
  service.on("POST", kBatch, [](const testing::Received&) {
    return testing::Reply::json(R"({"results":[{"msg_id":"m0","status":"stored"},
        {"msg_id":"m1","status":"rejected","reason":"chứa mã độc"}]})");
  });
  start(app);
  ASSERT_TRUE(eventually([&] { return DROPPED.load() == 1 && SENT.load() == 1; }));
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(last_error(), "máy chủ từ chối một tin trong hội thoại t9: chứa mã độc");
}

TEST_F(DrainTest, AnEvictionDuringTheUploadDropsNothingUnsent) {
  ASSERT_TRUE(rewrite(file, messages(0, 60)).ok());
  std::mutex lock;
  std::set<std::string> sent;
  int calls = 0;  // under `lock`, which the body takes at its end: the service thread's last touch is seen
  service.on("POST", kBatch, [&](const testing::Received& r) {
    auto ids = uploaded_ids(r);
    bool first;
    {
      std::lock_guard guard(lock);
      sent.insert(ids.begin(), ids.end());
      first = calls++ == 0;
    }
    if (first) {
      // The oldest three leave by the cap while the batch is on its way, and new ones arrive.
      std::lock_guard guard(FILE_LOCK);
      auto now = load(file).value().records;
      now.erase(now.begin(), now.begin() + 3);
      for (int i = 60; i < 63; ++i) now.push_back(message(i));
      EXPECT_TRUE(rewrite(file, now).ok());
    }
    std::string results = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      results += std::string(i ? "," : "") + R"({"msg_id":"","index":)" + std::to_string(i) + R"(,"status":"stored"})";
    }
    return testing::Reply::json(R"({"results":)" + results + "]}");
  });
  start(app);
  ASSERT_TRUE(eventually([&] { return records().empty() && QUEUED.load() == 0; }));
  stop();
  std::lock_guard guard(lock);
  for (int i = 3; i < 63; ++i) EXPECT_TRUE(sent.count("m" + std::to_string(i))) << "m" << i << " left the file unsent";
  EXPECT_EQ(SENT.load(), 60u);
}

// Appends keep coming while batches are uploaded and settled: every message is uploaded and
// leaves the file exactly when the service has it.
TEST_F(DrainTest, AppendsDuringUploadsAreNeitherLostNorDroppedUnsent) {
  std::mutex lock;
  std::set<std::string> uploaded;
  service.on("POST", kBatch, [&](const testing::Received& r) {
    auto ids = uploaded_ids(r);
    {
      std::lock_guard guard(lock);
      uploaded.insert(ids.begin(), ids.end());
    }
    return testing::Reply::json(all(r, "stored"));
  });
  start(app);
  std::thread appender([&] {
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(append(*app, message(i)));
  });
  appender.join();
  ASSERT_TRUE(eventually([&] { return records().empty() && SENT.load() == 400; }))
      << SENT.load() << " sent, " << records().size() << " in the file";
  std::lock_guard guard(lock);
  EXPECT_EQ(uploaded.size(), 400u);
}

TEST_F(DrainTest, AFailedSettlementWriteKeepsTheReply) {
  ASSERT_TRUE(rewrite(file, messages(0, 2)).ok());
  std::atomic<int> calls{0};
  service.on("POST", kBatch, [&](const testing::Received& r) {
    if (calls++ == 0) faults::fail_next_pwrite = true;
    return testing::Reply::json(all(r, "stored"));
  });
  start(app);
  ASSERT_TRUE(eventually([&] { return SENT.load() == 2; }));
  EXPECT_EQ(calls.load(), 2) << "the failed settlement's messages were uploaded again";
  EXPECT_TRUE(records().empty());
}

TEST_F(DrainTest, AnAppendWakesTheIdleDrain) {
  DrainTimings t;
  t.slice = std::chrono::milliseconds(20);
  t.idle = std::chrono::hours(1);  // only the wake can end the idle wait
  set_drain_timings_for_tests(t);
  service.on("POST", kBatch, [](const testing::Received& r) { return testing::Reply::json(all(r, "stored")); });
  start(app);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(append(*app, message(5)));
  ASSERT_TRUE(eventually([&] { return SENT.load() == 1; }));
  EXPECT_TRUE(records().empty());
}

TEST_F(DrainTest, StopEndsALongBackOffPromptly) {
  ASSERT_TRUE(rewrite(file, messages(0, 1)).ok());
  DrainTimings t;
  t.slice = std::chrono::milliseconds(500);
  t.backoff_scale = 60;  // the first back-off lasts five minutes or more
  set_drain_timings_for_tests(t);
  service.reply("POST", kBatch, testing::Reply::status_only(503));
  start(app);
  ASSERT_TRUE(eventually([&] { return service.count("POST", kBatch) == 1 && !last_error().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto before = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(60));
  EXPECT_FALSE(running());
  EXPECT_EQ(service.count("POST", kBatch), 1u);
}

TEST_F(DrainTest, StartCountsTheFileAndResetsTheCounters) {
  ASSERT_TRUE(rewrite(file, messages(0, 4)).ok());
  SENT = 9;
  DROPPED = 9;
  record_failure("cũ");
  signed_in = false;
  start(app);
  start(app);  // a second start changes nothing
  EXPECT_EQ(SENT.load(), 0u);
  EXPECT_EQ(DROPPED.load(), 0u);
  EXPECT_EQ(QUEUED.load(), 4u);
  stop();
  stop();
  EXPECT_FALSE(running());
  start(app);
  EXPECT_TRUE(running());
}


// Records of ordinary size make the file compact while the drain runs; the batch in flight is
// never renumbered, so nothing goes twice and no reply is found to settle nothing.
TEST_F(DrainTest, CompactionDuringALongDrainSendsNothingTwice) {
  std::vector<OutboxMessage> big;
  for (int i = 0; i < 1500; ++i) {
    OutboxMessage m = message(i);
    m.content = std::string(8000, 'x');  // 12 MB in all: the blanks pass 8 MiB part way
    big.push_back(std::move(m));
  }
  ASSERT_TRUE(rewrite(file, big).ok());
  testing::TestService service;
  std::mutex lock;
  std::map<std::string, int> sent;
  bool nothing_settled = false;
  service.on("POST", kBatch, [&](const testing::Received& r) {
    {
      std::lock_guard guard(lock);
      for (const auto& id : uploaded_ids(r)) ++sent[id];
      nothing_settled = nothing_settled || last_error().find("chưa nhận tin nào") != std::string::npos;
    }
    return testing::Reply::json(all(r, "stored"));
  });
  start(app);
  ASSERT_TRUE(eventually([] { return SENT.load() == 1500; }, std::chrono::seconds(120))) << last_error();
  stop();
  std::lock_guard guard(lock);
  EXPECT_EQ(sent.size(), 1500u);
  for (const auto& [id, times] : sent) EXPECT_EQ(times, 1) << id << " sent more than once";
  EXPECT_FALSE(nothing_settled);
  EXPECT_EQ(last_error(), "");
  EXPECT_TRUE(records().empty());
  EXPECT_LT(std::filesystem::file_size(file), 1u << 20) << "the pass's end compacts what it left";
}

// Two copies of the program append to one outbox and drain it: one drains at a time, every
// record reaches the service, none twice.
TEST_F(DrainTest, TwoProcessesAppendingAndDrainingDeliverEveryRecordOnce) {
  testing::TestService service;
  std::mutex lock;
  std::map<std::string, int> sent;
  service.on("POST", kBatch, [&](const testing::Received& r) {
    {
      std::lock_guard guard(lock);
      for (const auto& id : uploaded_ids(r)) ++sent[id];
    }
    return testing::Reply::json(all(r, "stored"));
  });
  ASSERT_NE(kCopyMode, nullptr);
  constexpr int kEach = kCopyRecords;
  auto copy = [&](const std::string& prefix) -> pid_t {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kCopyData) + "=" + data);
    env.push_back(std::string(kCopyConfig) + "=" + root + "/config");
    env.push_back(std::string(kCopyOrigin) + "=" + service.origin());
    env.push_back(std::string(kCopyCa) + "=" + testing::TestService::ca_file());
    env.push_back(std::string(kCopyPrefix) + "=" + prefix);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return -1;
    return pid;
  };
  const pid_t a = copy("a");
  ASSERT_GT(a, 0);
  const pid_t b = copy("b");
  ASSERT_GT(b, 0);
  for (pid_t pid : {a, b}) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: an append was refused, 3: the file did not empty";
  }
  std::lock_guard guard(lock);
  EXPECT_EQ(sent.size(), 2u * kEach);
  for (const auto& [id, times] : sent) EXPECT_EQ(times, 1) << id << " sent more than once";
}

}  // namespace
}  // namespace ombrix::msg_outbox
