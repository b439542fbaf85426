#include "relay_send.hpp"

#include "support/test_service.hpp"
#include "tool_fixture.hpp"

#include <gmock/gmock.h>
#include <httplib.h>
#include <sys/stat.h>

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Reply;
using testing::TestService;

const std::string kToken = "access-token-7f3a";
const std::string kInit = "/api/v1/me/workspace/uploads/init";
const std::string kChunk = "/api/v1/me/workspace/uploads/chunk";
const std::string kComplete = "/api/v1/me/workspace/uploads/complete";

TEST(RelaySendArgs, ParamsDestinationAndChunks) {
  struct ParamCase {
    const char* args;
    const char* error;  // part of the message; nullptr when it reads
  } params[] = {
      {R"({"path":" a ","dest_path":"b","x":[1]})", nullptr},
      {"{}", nullptr},
      {R"({"path":5})", "invalid type: integer `5`, expected a string for `path`"},
      {R"({"dest_path":null})", "invalid type: null, expected a string"},
      {"[]", "invalid type: sequence, expected struct Params"},
      {"{", "parse error"},
  };
  for (const auto& c : params) {
    auto read = relay_send::read_params(c.args);
    EXPECT_EQ(read.ok(), c.error == nullptr) << c.args;
    if (c.error && !read.ok()) {
      EXPECT_THAT(read.error(), HasSubstr(c.error)) << c.args;
      auto run = relay_send::run(c.args, kToken);
      ASSERT_FALSE(run.ok());
      EXPECT_EQ(run.error(), "tham số không hợp lệ: " + read.error());
    }
  }

  struct DestCase {
    const char* local;
    const char* dest;
    const char* expected;
  } dests[] = {
      {"/Users/a/Desktop/report.pdf", "", "from-desktop/report.pdf"},
      {"/Users/a/Desktop/report.pdf", " \t ", "from-desktop/report.pdf"},
      {"/x/notes/", "", "from-desktop/notes"},
      {"/x/notes/.", "", "from-desktop/notes"},
      {"/x/..", "", "from-desktop/file"},
      {"/", "", "from-desktop/file"},
      {"rel.txt", "", "from-desktop/rel.txt"},
      {"/x/bad\xff.txt", "", "from-desktop/file"},
      {"/x/a", "//notes/a.md", "notes/a.md"},
      {"/x/a", "/", ""},
      {"/x/a", "  Sub Dir//X.md ", "Sub Dir//X.md"},
  };
  for (const auto& c : dests) EXPECT_EQ(relay_send::dest_path(c.local, c.dest), c.expected) << c.local << " " << c.dest;

  // The chunks a file is cut into: the smaller of the chunk size and what remains, never
  // overflowing however large the service's chunk size is.
  struct ChunkCase {
    std::uint64_t size;
    std::int64_t chunk;
    std::vector<std::uint64_t> lengths;
  } chunks[] = {
      {10, 4, {4, 4, 2}},
      {5, 0, {1, 1, 1, 1, 1}},
      {3, -1, {1, 1, 1}},
      {3, INT64_MIN, {1, 1, 1}},
      {2, 1, {1, 1}},
      {5, 2, {2, 2, 1}},
      {5, 1000, {5}},
      {26214400, INT64_MAX, {26214400}},
      {UINT64_MAX, INT64_MAX, {static_cast<std::uint64_t>(INT64_MAX), static_cast<std::uint64_t>(INT64_MAX), 1}},
  };
  for (const auto& c : chunks) {
    std::vector<std::uint64_t> got;
    for (std::uint64_t offset = 0; offset < c.size && got.size() < 10;) {
      got.push_back(relay_send::chunk_length(c.size, offset, c.chunk));
      offset += got.back();
    }
    EXPECT_EQ(got, c.lengths) << c.size << " / " << c.chunk;
  }
}

class RelaySend : public testing::ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    service.on("POST", kChunk, [](const testing::Received&) { return Reply::json("{}"); });
    service.reply("POST", kComplete, Reply::json(R"({"file":{"id":7,"path":"from-desktop/x"}})"));
  }
  void init_reply(std::int64_t chunk, std::int64_t total, const std::string& id = "up-1") {
    service.reply("POST", kInit, Reply::json(json{{"uploadId", id}, {"chunkSize", chunk}, {"totalChunks", total}}.dump()));
  }
  std::string file(const std::string& name, const std::string& bytes) {
    write_file(tmp / name, bytes);
    return (tmp / name).string();
  }
  Result<json> send(const std::string& path, const std::string& dest = "") {
    json args{{"path", path}};
    if (!dest.empty()) args["dest_path"] = dest;
    return relay_send::run(args.dump(), kToken);
  }
  std::vector<testing::Received> chunk_requests() { return service.requests("POST", kChunk); }

  TestService service;
};

TEST_F(RelaySend, UploadsInThreeStepsWithTheBearer) {
  const std::string path = file("ten.bin", "0123456789");
  init_reply(4, 3, "id/with space&index=9");
  auto sent = send("  " + path + " \n");
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(sent->dump(), json({{"source", path}, {"uploaded", true}, {"workspace", {{"id", 7}, {"path", "from-desktop/x"}}}})
                              .dump());

  auto all = service.requests();
  ASSERT_EQ(all.size(), 5u);
  for (const auto& r : all) EXPECT_EQ(r.header("Authorization"), "Bearer " + kToken) << r.path;
  EXPECT_EQ(all[0].path, kInit);
  EXPECT_EQ(all[0].header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(all[0].body), json({{"path", "from-desktop/ten.bin"}, {"totalSize", 10}}));
  const std::vector<std::string> bodies = {"0123", "4567", "89"};
  for (size_t i = 0; i < 3; ++i) {
    const auto& r = all[i + 1];
    EXPECT_EQ(r.path, kChunk);
    EXPECT_EQ(r.target, kChunk + "?uploadId=id%2Fwith%20space%26index%3D9&index=" + std::to_string(i));
    EXPECT_EQ(r.param("uploadId"), "id/with space&index=9");
    EXPECT_EQ(r.param("index"), std::to_string(i));
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.body, bodies[i]);
  }
  EXPECT_EQ(all[4].path, kComplete);
  EXPECT_EQ(json::parse(all[4].body), json({{"uploadId", "id/with space&index=9"}}));

  // Every request goes through the sender the relay gives (which may renew the token).
  service.clear_requests();
  int sent_through = 0;
  auto counted = relay_send::run(json{{"path", path}}.dump(), [&](const httpclient::Client& client,
                                                                  httpclient::Request request) {
    ++sent_through;
    request.bearer = "renewed";
    return client.send(request);
  });
  ASSERT_TRUE(counted.ok()) << counted.error();
  EXPECT_EQ(sent_through, 5);
  for (const auto& r : service.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer renewed");

  // A link to a file is followed; the destination argument loses its leading slashes.
  fs::create_symlink(path, tmp / "link");
  service.clear_requests();
  auto via_link = send((tmp / "link").string(), "//notes/a.bin");
  ASSERT_TRUE(via_link.ok()) << via_link.error();
  EXPECT_EQ((*via_link)["source"], (tmp / "link").string());
  EXPECT_EQ(json::parse(service.requests("POST", kInit).at(0).body)["path"], "notes/a.bin");
}

TEST_F(RelaySend, ChunkSizesFromTheService) {
  const std::string path = file("five.txt", "abcde");
  struct Case {
    std::int64_t chunk;
    std::int64_t total;
    size_t chunks;
    bool log;
  } cases[] = {
      {0, 5, 5, false}, {-1, 5, 5, false}, {1, 5, 5, false}, {2, 3, 3, false},
      {INT64_MAX, 1, 1, false}, {1000, 2, 1, true}, {1000, -1, 1, true},
  };
  for (const auto& c : cases) {
    service.clear_requests();
    init_reply(c.chunk, c.total);
    ::testing::internal::CaptureStderr();
    auto sent = send(path);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(sent.ok()) << c.chunk << ": " << sent.error();
    auto chunks = chunk_requests();
    ASSERT_EQ(chunks.size(), c.chunks) << c.chunk;
    std::string joined;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].param("index"), std::to_string(i));
      joined += chunks[i].body;
    }
    EXPECT_EQ(joined, "abcde");
    EXPECT_EQ(log, c.log ? fmt::format("relay_send: sent {} chunks, server expected {}\n", c.chunks, c.total) : "")
        << c.chunk;
    EXPECT_EQ(service.count("POST", kComplete), 1u);
  }
}

TEST_F(RelaySend, SizeLimitIsTwentyFiveMebibytes) {
  init_reply(8 * 1024 * 1024, 4);
  std::string bytes(relay_send::kMaxFileBytes, '\0');
  for (size_t i = 0; i < bytes.size(); i += 4093) bytes[i] = static_cast<char>(i % 251);
  const std::string exact = file("exact.bin", bytes);
  auto sent = send(exact);
  ASSERT_TRUE(sent.ok()) << sent.error();
  std::string received;
  for (const auto& r : chunk_requests()) received += r.body;
  EXPECT_EQ(chunk_requests().size(), 4u);
  EXPECT_TRUE(received == bytes);

  service.clear_requests();
  bytes.push_back('x');
  const std::string over = file("over.bin", bytes);
  bytes.clear();
  auto refused = send(over);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "file quá lớn (25 MB, tối đa 25 MB)");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(RelaySend, LocalRefusalsSendNothing) {
  fs::create_directory(tmp / "dir");
  fs::create_directory_symlink(tmp / "dir", tmp / "dirlink");
  ASSERT_EQ(::mkfifo((tmp / "pipe.txt").c_str(), 0600), 0);
  const std::string empty = file("empty.txt", "");
  const std::string missing = (tmp / "missing.txt").string();
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {json::object(), "thiếu đường dẫn file cần gửi"},
      {{{"path", " \t\u3000 "}}, "thiếu đường dẫn file cần gửi"},
      {{{"path", missing}}, "không mở được file \"" + missing + "\": No such file or directory (os error 2)"},
      {{{"path", (tmp / "dir").string()}}, "đường dẫn không phải là file"},
      {{{"path", (tmp / "dirlink").string()}}, "đường dẫn không phải là file"},
      {{{"path", (tmp / "pipe.txt").string()}}, "đường dẫn không phải là file"},
      {{{"path", empty}}, "file rỗng, không có gì để gửi"},
      {{{"path", empty + std::string("\0x", 2)}},
       "không mở được file \"" + empty + std::string("\0x", 2) + "\": Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    auto sent = relay_send::run(c.args.dump(), kToken);
    ASSERT_FALSE(sent.ok()) << c.args;
    EXPECT_EQ(sent.error(), c.error) << c.args;
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(RelaySend, ServiceFailures) {
  const std::string path = file("ten.txt", "0123456789");
  struct Case {
    const char* name;
    Reply init;
    Reply complete;
    int refuse_chunk;  // index answered 413, -1 for none
    std::string error;  // prefix of the error; empty for success
    json workspace;
  };
  const Reply good_init = Reply::json(R"({"uploadId":"u","chunkSize":4,"totalChunks":3})");
  const std::vector<Case> cases = {
      {"start refused", Reply::json("{}", 500), Reply::json("{}"), -1, "máy chủ từ chối (mã 500 Internal Server Error)", {}},
      {"start without chunk count", Reply::json(R"({"uploadId":"u","chunkSize":4})"), Reply::json("{}"), -1,
       "phản hồi không hợp lệ: missing field `totalChunks`", {}},
      {"start chunk size not an integer", Reply::json(R"({"uploadId":"u","chunkSize":"4","totalChunks":3})"),
       Reply::json("{}"), -1, "phản hồi không hợp lệ: field `chunkSize` is not an integer", {}},
      {"start not JSON", Reply::json("<html>secret</html>"), Reply::json("{}"), -1,
       "phản hồi không hợp lệ: not valid JSON (error at byte 1)", {}},
      {"chunk refused", good_init, Reply::json("{}"), 1, "gửi phần 1 bị từ chối (mã 413 Payload Too Large)", {}},
      {"finish with an empty body", good_init, Reply::json(""), -1, "phản hồi không hợp lệ: ", {}},
      {"finish refused", good_init, Reply::json("{}", 409), -1, "máy chủ từ chối (mã 409 Conflict)", {}},
      {"finish array", good_init, Reply::json("[]"), -1, "", nullptr},
      {"finish without file", good_init, Reply::json(R"({"ok":true})"), -1, "", nullptr},
      {"finish with file", good_init, Reply::json(R"({"file":{"id":7}})"), -1, "", {{"id", 7}}},
  };
  for (const auto& c : cases) {
    service.clear_requests();
    service.reply("POST", kInit, c.init);
    service.reply("POST", kComplete, c.complete);
    service.on("POST", kChunk, [&c](const testing::Received& r) {
      return r.param("index") == std::to_string(c.refuse_chunk) ? Reply::json("too big", 413) : Reply::json("");
    });
    auto sent = send(path);
    if (c.error.empty()) {
      ASSERT_TRUE(sent.ok()) << c.name << ": " << sent.error();
      EXPECT_EQ((*sent)["workspace"], c.workspace) << c.name;
      continue;
    }
    ASSERT_FALSE(sent.ok()) << c.name;
    EXPECT_THAT(sent.error(), StartsWith(c.error)) << c.name;
    EXPECT_THAT(sent.error(), ::testing::Not(HasSubstr("secret"))) << c.name;
    if (c.refuse_chunk >= 0) {
      EXPECT_EQ(chunk_requests().size(), static_cast<size_t>(c.refuse_chunk) + 1) << c.name;
      EXPECT_EQ(service.count("POST", kComplete), 0u) << c.name;
    }
  }
}

TEST_F(RelaySend, AClientThatReusesItsConnectionSendsOverOne) {
  service.on_raw("GET", "/port", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
  auto ports = [&](bool reuse) {
    httpclient::Limits limits;
    limits.total = std::chrono::seconds(30);
    limits.reuse_connection = reuse;
    auto client = httpclient::Client::build(limits);
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
      httpclient::Request request;
      request.url = service.url("/port");
      auto reply = client->send(request);
      EXPECT_TRUE(reply.ok() && reply->status == 200);
      if (reply.ok()) seen.insert(reply->body);
    }
    return seen.size();
  };
  EXPECT_EQ(ports(true), 1u);
  EXPECT_EQ(ports(false), 3u);
}

TEST_F(RelaySend, NoAnswerFromTheService) {
  const std::string path = file("ten.txt", "0123456789");
  service.stop();
  auto sent = send(path);
  ASSERT_FALSE(sent.ok());
  EXPECT_THAT(sent.error(), StartsWith("kết nối máy chủ thất bại: "));
  EXPECT_THAT(sent.error(), ::testing::Not(HasSubstr(kToken)));
}

}  // namespace
}  // namespace ombrix
