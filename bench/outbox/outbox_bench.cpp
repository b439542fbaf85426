// The outbox against the bare operations, both in the same run, alternated, medians:
//  - one append below the cap and one at the cap (the file full, every append evicting the
//    oldest) against a bare open/write/fsync/close of the same line in the same folder;
//  - the drain of 20000 messages of ordinary size (about 1.2 KB a line) to a loopback test
//    service, through the program's own token step (enrolment from the dashboard cookie, a refresh
//    of the device token, the in-memory keychain), against bare libcurl POSTs of the same 400
//    batch bodies to the same service (one handle, its connection reused, trusting only the
//    service's certificate authority) and against one curl command line posting them.
// Usage: outbox_bench [append samples] [drain rounds]

#include "fake_app.hpp"
#include "msg_outbox.hpp"
#include "keychain.hpp"
#include "session/session_app.hpp"
#include "support/session_service.hpp"
#include "support/test_service.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
  // An ordinary message: about 1.2 KB on its line.
  while (m.content.size() < 1000) m.content += " Nội dung cuộc họp, các mục cần bàn và người phụ trách.";
  m.thread_name = "Nhóm dự án";
  m.msg_type = "text";
  m.is_self = false;
  return m;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "outbox_bench: %s\n", what);
  std::exit(1);
}

double bare_append(const std::string& path, const std::string& line) {
  auto start = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0) {
    die("bare append failed");
  }
  ::close(fd);
  return seconds_since(start);
}

double outbox_append(ombrix::platform::App& app, const outbox::OutboxMessage& m) {
  auto start = Clock::now();
  if (!outbox::append(app, m)) die("append failed");
  return seconds_since(start);
}

struct Appends {
  std::vector<double> outbox, bare;
};

// `samples` appends on each side, alternated one by one, the side that goes first swapping.
Appends alternate_appends(ombrix::platform::App& app, const std::string& bare_file, int first, int samples) {
  Appends a;
  for (int i = 0; i < samples; ++i) {
    const outbox::OutboxMessage m = message(first + i);
    const std::string line = m.to_line();
    if (i % 2) {
      a.bare.push_back(bare_append(bare_file, line));
      a.outbox.push_back(outbox_append(app, m));
    } else {
      a.outbox.push_back(outbox_append(app, m));
      a.bare.push_back(bare_append(bare_file, line));
    }
  }
  return a;
}

void print_appends(const char* what, const Appends& a) {
  const double o = median(a.outbox), b = median(a.bare);
  std::printf("%s: outbox median %.3f ms (mean %.3f, max %.3f), bare open/write/fsync/close median %.3f ms "
              "(mean %.3f); ratio %.2f x bare, goal <= 2.00 x\n",
              what, o * 1000, mean(a.outbox) * 1000, *std::max_element(a.outbox.begin(), a.outbox.end()) * 1000,
              b * 1000, mean(a.bare) * 1000, o / b);
}

std::string all_stored(const ombrix::testing::Received& r) {
  const auto body = nlohmann::json::parse(r.body);
  nlohmann::json results = nlohmann::json::array();
  for (const auto& m : body["messages"]) {
    results.push_back({{"msg_id", m["msg_id"]}, {"source", m["source"]}, {"thread_id", m["thread_id"]}, {"status", "stored"}});
  }
  return nlohmann::json{{"results", results}}.dump();
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The same batches as bare POSTs: one libcurl handle, its connection and trust store reused.
double bare_posts(const std::string& url, const std::vector<std::string>& bodies) {
  auto start = Clock::now();
  CURL* curl = curl_easy_init();
  if (!curl) die("curl_easy_init failed");
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer bench-token");
  std::string reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CAINFO, ombrix::testing::TestService::ca_file().c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  for (const auto& body : bodies) {
    reply.clear();
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK) die("bare POST failed");
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200 || reply.find("\"results\"") == std::string::npos) die("bare POST got no verdicts");
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return seconds_since(start);
}

// The same batches posted by one curl command line (its requests chained with --next, so one
// process and one connection), as a user would type it with the bodies in files.
double curl_posts(const std::string& root, const std::string& url, const std::vector<std::string>& bodies) {
  const std::string config = root + "/curl.cfg";
  const std::string codes = root + "/curl.codes";
  {
    std::ofstream cfg(config, std::ios::trunc);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      const std::string body_file = root + "/body-" + std::to_string(i) + ".json";
      if (!std::filesystem::exists(body_file)) std::ofstream(body_file, std::ios::binary) << bodies[i];
      if (i > 0) cfg << "next\n";
      cfg << "silent\nshow-error\nurl = \"" << url << "\"\ncacert = \""
          << ombrix::testing::TestService::ca_file() << "\"\nheader = \"Content-Type: application/json\"\n"
          << "header = \"Authorization: Bearer bench-token\"\ndata-binary = \"@" << body_file << "\"\n"
          << "output = \"/dev/null\"\nwrite-out = \"%{http_code}\\n\"\n";
    }
  }
  const std::string command = "curl -K '" + config + "' > '" + codes + "'";
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) die("curl failed");
  const double took = seconds_since(start);
  std::ifstream in(codes);
  std::string code;
  std::size_t ok = 0;
  while (in >> code) ok += code == "200";
  if (ok != bodies.size()) die("curl got a status other than 200");
  return took;
}

// The program's drain of `records`, from start to the last message settled, through the real
// token step; the main thread is pumped, as enrolment reads the dashboard cookie there.
double program_drain(std::shared_ptr<ombrix::pushclient::SessionApp> app, const std::string& file,
                     const std::vector<outbox::OutboxMessage>& records) {
  if (!outbox::rewrite(file, records).ok()) die("cannot write the outbox");
  auto start = Clock::now();
  outbox::start(app);
  if (!app->pump_until([&] { return outbox::SENT.load() >= records.size(); }, std::chrono::seconds(900))) {
    die("the drain did not finish");
  }
  const double took = seconds_since(start);
  outbox::stop();
  if (!outbox::load(file)->records.empty()) die("the drain left messages behind");
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int drained = static_cast<int>(outbox::kCap);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::string pattern = (std::filesystem::temp_directory_path() / "ombrix-outbox-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const std::string root = pattern;
  auto app = std::make_shared<ombrix::pushclient::SessionApp>();
  app->set_dirs(root + "/data", root + "/config");
  const std::string file = root + "/data/messages-outbox.jsonl";
  const std::string bare_file = root + "/data/bare.jsonl";
  std::filesystem::create_directories(root + "/data");
  std::vector<outbox::OutboxMessage> records;
  for (int i = 0; i < drained; ++i) records.push_back(message(i));

  // ---- appends below the cap ----
  outbox::QUEUED = 0;
  print_appends("append below the cap", alternate_appends(*app, bare_file, 1000000, samples));

  // ---- appends at the cap: the file holds 20000 records, each append evicts the oldest ----
  if (!outbox::rewrite(file, records).ok()) die("cannot write the outbox");
  outbox::QUEUED = outbox::kCap;
  (void)outbox_append(*app, message(2000000));  // the first use reads the file once
  const auto dropped_before = outbox::DROPPED.load();
  {
    // Every eviction logs its line; here they would drown the figures.
    const int saved = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    const Appends at_cap = alternate_appends(*app, bare_file, 2000001, samples);
    ::dup2(saved, 2);
    ::close(null);
    ::close(saved);
    print_appends("append at the cap", at_cap);
  }
  if (outbox::DROPPED.load() - dropped_before != static_cast<std::uint64_t>(samples)) die("the cap did not evict");
  if (outbox::load(file)->records.size() != outbox::kCap) die("the file does not hold the cap");
  {
    // Evicted lines stay blank until they outweigh twice the records; then one rewrite of the
    // file, so a full file is rewritten once per about twice its count of appends.
    auto t0 = Clock::now();
    auto loaded = outbox::load(file);
    if (!loaded || !outbox::rewrite(file, loaded->records).ok()) die("cannot rewrite");
    const double rewrite = seconds_since(t0);
    std::printf("a full file's compaction (read and rewrite of %zu records) %.1f ms, once per about %zu appends "
                "at the cap: %.4f ms per append\n",
                loaded->records.size(), rewrite * 1000, 2 * outbox::kCap, rewrite * 1000 / (2 * outbox::kCap));
  }

  // ---- the drain of 20000 messages ----
  ombrix::testing::TestService service;
  ombrix::testing::SessionEndpoints endpoints(service);
  endpoints.accept_session_cookie("bench-session-cookie");
  ombrix::platform::set_keychain(std::make_shared<ombrix::platform::MemoryKeychain>());
  app->set_cookies({{"ombrix_rt", "bench-session-cookie", "", ""}});
  const std::string batch_path(outbox::kBatchPath);
  service.on("POST", batch_path,
             [](const ombrix::testing::Received& r) { return ombrix::testing::Reply::json(all_stored(r)); });
  std::vector<std::string> bodies;
  for (int i = 0; i < drained; i += static_cast<int>(outbox::kBatchSize)) {
    std::vector<outbox::OutboxMessage> batch(records.begin() + i,
                                             records.begin() + std::min<int>(drained, i + static_cast<int>(outbox::kBatchSize)));
    bodies.push_back(outbox::batch_body("bench-device", batch));
  }
  std::vector<double> program, bare, cli;
  for (int round = 0; round < rounds; ++round) {
    const std::size_t refreshes_before = endpoints.refreshes();
    auto drain = [&] { program.push_back(program_drain(app, file, records)); };
    auto kept = [&] { bare.push_back(bare_posts(service.url(batch_path), bodies)); };
    auto line = [&] { cli.push_back(curl_posts(root, service.url(batch_path), bodies)); };
    if (round % 2) {
      kept();
      line();
      drain();
    } else {
      drain();
      line();
      kept();
    }
    std::printf("  round %d: drain %.2f s (%zu token refreshes), kept libcurl %.2f s, curl command line %.2f s\n",
                round + 1, program.back(), endpoints.refreshes() - refreshes_before, bare.back(), cli.back());
  }
  const double p = median(program), b = median(bare), c = median(cli);
  std::printf("drain of %d messages: median %.2f s (%.0f msgs/s); kept libcurl POSTs of the same %zu batches median "
              "%.2f s, ratio %.2f x its speed, goal >= 0.80 x; one curl command line median %.2f s, ratio %.2f x\n",
              drained, p, drained / p, bodies.size(), b, b / p, c, c / p);
  std::filesystem::remove_all(root);
  return 0;
}
