// The development service's update host: its manifest, its signed archive of the dev build and
// the switches, as the program's updater and the minisign program see them.
#include "devservice.hpp"
#include "e2e/dev_client.hpp"

#include "minisign.hpp"
#include "ombrix/build_settings.hpp"
#include "selfupdate.hpp"
#include "update_archive.hpp"

#include <httplib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace ombrix::devservice {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DevUpdates : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o = default_options();
    o.port = 0;
    service = std::make_unique<DevService>(o);
    dev = std::make_unique<e2e::DevClient>(service->port(), std::string(build::extra_ca_file));
    client = std::make_unique<httplib::SSLClient>("localhost", service->port());
    client->set_ca_cert_path(std::string(build::extra_ca_file).c_str());
    client->enable_server_certificate_verification(true);
    client->set_read_timeout(120, 0);
    char pattern[] = "/tmp/ombrix-devupdates-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    tmp = pattern;
  }
  void TearDown() override { fs::remove_all(tmp); }

  json manifest() {
    auto r = client->Get("/desktop/latest.json");
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    return json::parse(r->body);
  }
  // Downloads the manifest's archive into <tmp>/a.tar.gz, as the program would fetch it.
  fs::path download(const json& m) {
    std::string url = m["platforms"]["linux-x86_64"]["url"];
    EXPECT_EQ(url, "https://localhost:" + std::to_string(service->port()) + "/desktop/download/ombrix-desktop-linux-x86_64.tar.gz");
    auto r = client->Get(url.substr(url.find("/desktop/")));
    EXPECT_TRUE(r && r->status == 200);
    std::ofstream(tmp / "a.tar.gz", std::ios::binary) << r->body;
    std::ofstream(tmp / "a.tar.gz.minisig", std::ios::binary) << m["platforms"]["linux-x86_64"]["signature"].get<std::string>();
    return tmp / "a.tar.gz";
  }
  Status verify(const json& m, const fs::path& archive) {
    auto key = minisign::parse_public_key_base64(build::updater_pubkey);
    EXPECT_TRUE(key);
    return minisign::verify_file(*key, m["platforms"]["linux-x86_64"]["signature"].get<std::string>(), archive.string());
  }

  std::unique_ptr<DevService> service;
  std::unique_ptr<e2e::DevClient> dev;
  std::unique_ptr<httplib::SSLClient> client;
  fs::path tmp;
};

TEST_F(DevUpdates, OffersTheNextVersionWithASignedArchiveOfTheDevBuild) {
  auto page = client->Get("/dashboard");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("id=\"panel-update-offer\""), std::string::npos);
  EXPECT_TRUE(dev->get("/dev/updates").body["archive"].is_null());  // packed on the first manifest request

  json m = manifest();
  auto offer = selfupdate::read_manifest(m.dump(), *SemVer::parse(build::package_version));
  ASSERT_TRUE(offer && *offer) << m.dump();
  EXPECT_EQ((*offer)->version, dev->get("/dev/updates").body["version"]);
  fs::path archive = download(m);

  // The minisign program accepts it with the dev key, and insists on the prehashed form (-H).
  const std::string pub = (fs::path(service->options().updater_key).parent_path() / "updater.pub").string();
  const std::string cmd = "minisign -V -H -q -p '" + pub + "' -m '" + archive.string() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  Status ok = verify(m, archive);
  ASSERT_TRUE(ok) << ok.error();

  // What the updater would unpack: the dev build's program, executable, its navigation guard and
  // the marker.
  fs::create_directory(tmp / "unpacked");
  ASSERT_TRUE(update_archive::unpack(archive.string(), (tmp / "unpacked").string()));
  struct stat st;
  ASSERT_EQ(::lstat((tmp / "unpacked/ombrix-desktop").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR));
  EXPECT_EQ(fs::file_size(tmp / "unpacked/ombrix-desktop"), fs::file_size(dev->get("/dev/updates").body["program"].get<std::string>()));
  EXPECT_TRUE(fs::is_regular_file(tmp / "unpacked/.ombrix-desktop-install"));
  EXPECT_TRUE(fs::is_regular_file(tmp / "unpacked/webext/libombrix-webext.so"));

  auto seen = dev->get("/dev/updates").body;
  EXPECT_EQ(seen["manifest_requests"], 1);
  EXPECT_EQ(seen["archive_requests"], 1);
}

TEST_F(DevUpdates, SwitchesMakeTheHostUpToDateFailingOrUntrustworthy) {
  auto set = [&](const char* mode) { ASSERT_EQ(dev->post("/dev/updates", {{"mode", mode}}).status, 200); };
  set("up_to_date");
  auto none = selfupdate::read_manifest(manifest().dump(), *SemVer::parse(build::package_version));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  set("server_error");
  auto r = client->Get("/desktop/latest.json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);

  set("tampered_archive");
  json m = manifest();
  EXPECT_FALSE(verify(m, download(m)));

  set("bad_signature");
  m = manifest();
  Status bad = verify(m, download(m));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("does not match"), std::string::npos) << bad.error();

  EXPECT_EQ(dev->post("/dev/updates", {{"mode", "sometimes"}}).status, 400);
  EXPECT_EQ(dev->post("/dev/updates", {{"version", "2.0.0"}}).body["version"], "2.0.0");
  set("offer");
  EXPECT_EQ(manifest()["version"], "2.0.0");
}

}  // namespace
}  // namespace ombrix::devservice
