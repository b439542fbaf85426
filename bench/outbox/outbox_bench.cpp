// Outbox throughput against the bare operations in the same run:
//  - appends per second (open, write, fsync, close and the bookkeeping) against a bare
//    open/write/fsync/close loop of the same lines in the same folder;
//  - draining 20000 messages to a loopback test service against bare POSTs of the same batches.
// Usage: outbox_bench [appends] [messages]

#include "fake_app.hpp"
#include "httpclient.hpp"
#include "msg_outbox.hpp"
#include "support/test_service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace outbox = ombrix::msg_outbox;
using Clock = std::chrono::steady_clock;

namespace {

outbox::OutboxMessage message(int n) {
  outbox::OutboxMessage m;
  m.source = "zalo";
  m.kind = "group";
  m.thread_id = "thread-" + std::to_string(n % 37);
  m.sender_id = "sender-" + std::to_string(n % 11);
  m.sender_name = "Nguyễn Văn " + std::to_string(n % 11);
  m.msg_id = "msg-" + std::to_string(n);
  m.ts = std::to_string(1700000000000LL + n);
  m.preview = "Chào cả nhà, tối nay họp lúc 8 giờ nhé";
  m.content = "Chào cả nhà, tối nay họp lúc 8 giờ nhé. Nhớ mang theo tài liệu số " + std::to_string(n);
  m.thread_name = "Nhóm dự án";
  m.msg_type = "text";
  m.is_self = false;
  return m;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double bare_appends(const std::string& path, const std::vector<std::string>& lines) {
  auto start = Clock::now();
  for (const auto& line : lines) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0) {
      std::perror("bare append");
      std::exit(1);
    }
    ::close(fd);
  }
  return seconds_since(start);
}

double outbox_appends(ombrix::platform::App& app, int first, int count) {
  auto start = Clock::now();
  for (int i = first; i < first + count; ++i) {
    if (!outbox::append(app, message(i))) {
      std::fprintf(stderr, "append failed\n");
      std::exit(1);
    }
  }
  return seconds_since(start);
}

std::string all_stored(const ombrix::testing::Received& r) {
  const auto body = nlohmann::json::parse(r.body);
  nlohmann::json results = nlohmann::json::array();
  for (const auto& m : body["messages"]) {
    results.push_back({{"msg_id", m["msg_id"]}, {"source", m["source"]}, {"thread_id", m["thread_id"]}, {"status", "stored"}});
  }
  return nlohmann::json{{"results", results}}.dump();
}

}  // namespace

int main(int argc, char** argv) {
  const int appends = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int drained = argc > 2 ? std::atoi(argv[2]) : 20000;

  std::string pattern = (std::filesystem::temp_directory_path() / "ombrix-outbox-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const std::string root = pattern;
  auto app = std::make_shared<ombrix::platform::FakeApp>();
  app->set_dirs(root + "/data", root + "/config");
  const std::string file = root + "/data/messages-outbox.jsonl";

  // ---- appends: alternate rounds, best of each ----
  std::vector<std::string> lines;
  for (int i = 0; i < appends; ++i) lines.push_back(message(i).to_line());
  double best_outbox = 1e9, best_bare = 1e9;
  for (int round = 0; round < 3; ++round) {
    std::filesystem::remove(file);
    outbox::QUEUED = 0;
    best_outbox = std::min(best_outbox, outbox_appends(*app, round * appends, appends));
    const std::string bare = root + "/data/bare.jsonl";
    std::filesystem::remove(bare);
    best_bare = std::min(best_bare, bare_appends(bare, lines));
  }
  std::printf("appends: outbox %.0f/s, bare open/write/fsync/close %.0f/s, ratio %.2f\n", appends / best_outbox,
              appends / best_bare, best_bare / best_outbox);

  // ---- drain of `drained` messages to the loopback service ----
  ombrix::testing::TestService service;
  const std::string batch_path(outbox::kBatchPath);
  service.on("POST", batch_path, [](const ombrix::testing::Received& r) {
    return ombrix::testing::Reply::json(all_stored(r));
  });
  std::vector<outbox::OutboxMessage> records;
  for (int i = 0; i < drained; ++i) records.push_back(message(i));
  if (!outbox::rewrite(file, records).ok()) return 1;
  {
    // What one pass costs on a full file besides the upload: a read and a rewrite.
    auto t0 = Clock::now();
    auto loaded = outbox::load(file);
    const double read_time = seconds_since(t0);
    t0 = Clock::now();
    if (!loaded || !outbox::rewrite(file, loaded->records).ok()) return 1;
    const double rewrite_time = seconds_since(t0);
    std::printf("one pass on %d records: read %.1f ms, rewrite %.1f ms\n", drained, read_time * 1000, rewrite_time * 1000);
  }
  outbox::set_access_source_for_tests([](ombrix::platform::App&) -> std::optional<ombrix::pushclient::Access> {
    return ombrix::pushclient::Access{"bench-token", "bench-device"};
  });
  outbox::DrainTimings t;
  t.slice = std::chrono::milliseconds(5);
  outbox::set_drain_timings_for_tests(t);
  auto start = Clock::now();
  outbox::start(app);
  while (outbox::SENT.load() < static_cast<std::uint64_t>(drained)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (seconds_since(start) > 600) {
      std::fprintf(stderr, "drain did not finish: %llu sent, last error %s\n",
                   static_cast<unsigned long long>(outbox::SENT.load()), outbox::last_error().c_str());
      return 1;
    }
  }
  const double drain_time = seconds_since(start);
  outbox::stop();

  // The same batches as bare POSTs through the same kind of client.
  auto client = ombrix::httpclient::Client::build({std::chrono::seconds(30), {}, 4 * 1024 * 1024});
  if (!client) return 1;
  std::vector<std::string> bodies;
  for (int i = 0; i < drained; i += static_cast<int>(outbox::kBatchSize)) {
    std::vector<outbox::OutboxMessage> batch(records.begin() + i,
                                             records.begin() + std::min<int>(drained, i + static_cast<int>(outbox::kBatchSize)));
    bodies.push_back(outbox::batch_body("bench-device", batch));
  }
  start = Clock::now();
  for (const auto& body : bodies) {
    ombrix::httpclient::Request req;
    req.method = "POST";
    req.url = service.url(batch_path);
    req.json_body = body;
    req.bearer = "bench-token";
    auto reply = client->send(req);
    if (!reply || !reply->success()) return 1;
  }
  const double bare_time = seconds_since(start);
  std::printf("drain: %d messages in %.2f s (%.0f msgs/s); bare POSTs of the same %zu batches %.2f s (%.0f msgs/s); "
              "ratio %.2f\n",
              drained, drain_time, drained / drain_time, bodies.size(), bare_time, drained / bare_time,
              bare_time / drain_time);
  std::filesystem::remove_all(root);
  return 0;
}
