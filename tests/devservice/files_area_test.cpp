// The development service's workspace uploads: the file tool's upload lands whole with its
// SHA-256, and uploads that break the order or the sizes are refused.
#include "devservice.hpp"

#include "ombrix/build_settings.hpp"
#include "support/sha256_hex.hpp"
#include "relay_send.hpp"
#include "settings.hpp"

#include <httplib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace ombrix::devservice {
namespace {

using nlohmann::json;

const std::string kServiceCa(build::extra_ca_file);

using ombrix::testing::sha256_hex;

class FilesArea : public ::testing::Test {
 protected:
  FilesArea() {
    Options o = default_options();
    o.port = 0;
    service = std::make_unique<DevService>(o);
    client = std::make_unique<httplib::SSLClient>("localhost", service->port());
    client->set_ca_cert_path(kServiceCa.c_str());
    client->enable_server_certificate_verification(true);
    auto& session = service->session();
    auto refresh = session.enroll(session.issue_cookie(), {"dev-a", "A", "macos", 0}, now_unix());
    token = session.refresh(*refresh)->access;
  }

  httplib::Result post(const std::string& path, const std::string& body, const std::string& type = "application/json",
                       const std::string& bearer = "default") {
    httplib::Headers headers;
    if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + (bearer == "default" ? token : bearer));
    return client->Post(path.c_str(), headers, body, type.c_str());
  }
  std::string start(std::uint64_t size) {
    auto r = post("/api/v1/me/workspace/uploads/init", json{{"path", "a/b.txt"}, {"totalSize", size}}.dump());
    EXPECT_EQ(r->status, 200);
    return json::parse(r->body)["uploadId"];
  }
  int chunk(const std::string& id, const std::string& index, const std::string& bytes) {
    return post("/api/v1/me/workspace/uploads/chunk?uploadId=" + id + "&index=" + index, bytes,
                "application/octet-stream")
        ->status;
  }
  int complete(const std::string& id) {
    return post("/api/v1/me/workspace/uploads/complete", json{{"uploadId", id}}.dump())->status;
  }
  json uploads() { return json::parse(client->Get("/dev/files")->body)["uploads"]; }

  std::unique_ptr<DevService> service;
  std::unique_ptr<httplib::SSLClient> client;
  std::string token;
};

TEST_F(FilesArea, TheToolsUploadLandsWholeWithItsDigest) {
  settings::override_service_for_tests({service->origin(), kServiceCa});
  ASSERT_EQ(post("/dev/files/settings", R"({"chunk_size":3})", "application/json", "")->status, 200);

  char pattern[] = "/tmp/ombrix-files-area-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string file = std::string(pattern) + "/ten.bin";
  const std::string bytes("0123456789", 10);
  std::ofstream(file, std::ios::binary) << bytes;
  auto sent = relay_send::run(json{{"path", file}}.dump(), token);
  std::filesystem::remove_all(pattern);
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ((*sent)["workspace"]["sha256"], sha256_hex(bytes));
  EXPECT_EQ((*sent)["workspace"]["path"], "from-desktop/ten.bin");
  EXPECT_EQ((*sent)["workspace"]["size"], 10);

  auto list = uploads();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["state"], "complete");
  EXPECT_EQ(list[0]["chunks"], 4);
  EXPECT_EQ(list[0]["chunks_received"], 4);
  EXPECT_EQ(list[0]["sha256"], sha256_hex(bytes));
  EXPECT_EQ(list[0]["device_id"], "dev-a");

  auto page = client->Get("/dashboard");
  ASSERT_TRUE(page);
  for (const char* part : {"Local file tools", "Files received in the workspace", "read_local_folder",
                           "write_workspace_file", "write_local_file", "send_local_file"})
    EXPECT_NE(page->body.find(part), std::string::npos) << part;
}

TEST_F(FilesArea, OrderSizesAndOwnersAreChecked) {
  ASSERT_EQ(post("/dev/files/settings", R"({"chunk_size":4})", "application/json", "")->status, 200);

  EXPECT_EQ(post("/api/v1/me/workspace/uploads/init", R"({"path":"x","totalSize":3})", "application/json", "")->status,
            401);
  EXPECT_EQ(post("/api/v1/me/workspace/uploads/init", R"({"path":"x","totalSize":0})")->status, 400);
  EXPECT_EQ(post("/api/v1/me/workspace/uploads/init", R"({"path":"","totalSize":3})")->status, 400);
  EXPECT_EQ(post("/api/v1/me/workspace/uploads/init", R"({"path":"x","totalSize":-3})")->status, 400);

  const std::string id = start(10);
  EXPECT_EQ(chunk(id, "1", "4567"), 409);      // out of order
  EXPECT_EQ(chunk(id, "0", "012"), 400);       // short
  EXPECT_EQ(chunk("nope", "0", "0123"), 404);  // unknown upload
  EXPECT_EQ(chunk(id, "x", "0123"), 400);
  EXPECT_EQ(chunk(id, "0", "0123"), 200);
  EXPECT_EQ(complete(id), 409);                // incomplete
  EXPECT_EQ(chunk(id, "1", "4567"), 200);
  EXPECT_EQ(chunk(id, "2", "8"), 400);         // the last chunk is what remains: 2 bytes
  EXPECT_EQ(chunk(id, "2", "89"), 200);
  EXPECT_EQ(complete(id), 200);
  EXPECT_EQ(complete(id), 409);
  EXPECT_EQ(chunk(id, "3", "x"), 409);

  // Another device cannot add to it.
  auto& session = service->session();
  auto refresh = session.enroll(session.issue_cookie(), {"dev-b", "B", "macos", 0}, now_unix());
  const std::string other = session.refresh(*refresh)->access;
  const std::string mine = start(4);
  EXPECT_EQ(post("/api/v1/me/workspace/uploads/chunk?uploadId=" + mine + "&index=0", "0123",
                 "application/octet-stream", other)
                ->status,
            404);

  auto list = uploads();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["state"], "complete");
  EXPECT_EQ(list[1]["sha256"], sha256_hex("0123456789"));
  EXPECT_EQ(list[0]["state"], "receiving");
}

}  // namespace
}  // namespace ombrix::devservice
