#include "selfupdate.hpp"
#include "install_layout.hpp"
#include "kit/minisign_key.hpp"
#include "relay_computeruse.hpp"
#include "support/test_service.hpp"
#include "update_fixture.hpp"

#include <httplib.h>
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace ombrix::testing {
namespace {

using nlohmann::json;

SemVer v(const char* text) { return *SemVer::parse(text); }

json manifest(const std::string& version, const std::string& url, const std::string& signature) {
  return {{"version", version},
          {"notes", "fixes"},
          {"pub_date", "2026-12-01T00:00:00Z"},
          {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
}

TEST(UpdateManifest, OffersOnlyAValidNewerVersionWithAnHttpsArchive) {
  const std::string sig = "untrusted comment: x\nAAAA\ntrusted comment: t\nAAAA\n";
  const std::string url = "https://updates.example/ombrix-1.3.0.tar.gz";
  json no_platform = manifest("1.3.0", url, sig);
  no_platform["platforms"] = {{"darwin-aarch64", {{"url", url}, {"signature", sig}}}};
  json no_signature = manifest("1.3.0", url, sig);
  no_signature["platforms"]["linux-x86_64"].erase("signature");
  json older_without_platforms = manifest("1.0.0", url, sig);
  older_without_platforms.erase("platforms");

  struct Case {
    const char* what;
    std::string body;
    enum { Offer, Nothing, Fails } outcome;
  } cases[] = {
      {"newer", manifest("1.3.0", url, sig).dump(), Case::Offer},
      {"newer patch with build metadata", manifest("1.2.3+linux", url, sig).dump(), Case::Offer},
      {"newer pre-release", manifest("1.2.3-beta.1", url, sig).dump(), Case::Offer},
      {"same", manifest("1.2.2", url, sig).dump(), Case::Nothing},
      {"same with build metadata", manifest("1.2.2+other", url, sig).dump(), Case::Nothing},
      {"pre-release of the running one", manifest("1.2.2-rc.1", url, sig).dump(), Case::Nothing},
      {"older, whatever else it lacks", older_without_platforms.dump(), Case::Nothing},
      {"not a semantic version", manifest("1.3", url, sig).dump(), Case::Fails},
      {"leading v", manifest("v1.3.0", url, sig).dump(), Case::Fails},
      {"version as a number", R"({"version": 2, "platforms": {}})", Case::Fails},
      {"no entry for this platform", no_platform.dump(), Case::Fails},
      {"no signature", no_signature.dump(), Case::Fails},
      {"plain http archive", manifest("1.3.0", "http://updates.example/a.tar.gz", sig).dump(), Case::Fails},
      {"file archive", manifest("1.3.0", "file:///tmp/a.tar.gz", sig).dump(), Case::Fails},
      {"archive without a host", manifest("1.3.0", "https:+/updates.example/a.tar.gz", sig).dump(), Case::Fails},
      {"not JSON", "<html>", Case::Fails},
      {"an array", "[]", Case::Fails},
  };
  for (const Case& c : cases) {
    auto r = selfupdate::read_manifest(c.body, v("1.2.2"));
    switch (c.outcome) {
      case Case::Offer:
        ASSERT_TRUE(r && *r) << c.what;
        EXPECT_EQ((*r)->current_version, "1.2.2");
        EXPECT_EQ((*r)->url, url);
        EXPECT_EQ((*r)->signature, sig);
        break;
      case Case::Nothing:
        EXPECT_TRUE(r && !*r) << c.what;
        break;
      case Case::Fails:
        EXPECT_FALSE(r) << c.what;
        break;
    }
  }
  auto r = selfupdate::read_manifest(manifest("1.3.0+linux", url, sig).dump(), v("1.2.2"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->version, "1.3.0+linux");
}

class SelfUpdate : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    install = make_install("old program", {{"ombrix-zalo", "old bridge"}});
  }
  void TearDown() override {
    release_stalls = true;
    service.stop();
    TempDirTest::TearDown();
  }

  selfupdate::Config config() {
    selfupdate::Config c;
    c.endpoint = service.url("/desktop/latest.json");
    c.key = *minisign::parse_public_key(key.public_file());
    c.current = v("1.2.2");
    c.install_dir = install.string();
    c.restart = restarter;
    return c;
  }
  std::shared_ptr<selfupdate::Updater> updater(selfupdate::Config c) {
    auto u = selfupdate::Updater::build(std::move(c));
    EXPECT_TRUE(u) << (u ? "" : u.error());
    return u ? *u : nullptr;
  }
  std::shared_ptr<selfupdate::Updater> updater() { return updater(config()); }

  // Serves `archive` and a manifest for version 1.3.0 that points at it with `signature`.
  void serve(const std::string& archive, const std::string& signature) {
    Reply a;
    a.content_type = "application/gzip";
    a.body = archive;
    service.reply("GET", "/download/ombrix.tar.gz", a);
    service.reply("GET", "/desktop/latest.json",
                  Reply::json(manifest("1.3.0", service.url("/download/ombrix.tar.gz"), signature).dump()));
  }
  std::string new_archive() const {
    return make_targz({dir("./"), file("./ombrix-desktop", "new program", 0755), file("./ombrix-zalo", "new bridge", 0755),
                       dir("./share"), file("./share/notes.txt", "hello")});
  }
  Status offer_and_install(std::shared_ptr<selfupdate::Updater> u) {
    auto offer = u->check();
    if (!offer) return Error{"check: " + offer.error()};
    if (!*offer) return Error{"no offer"};
    return u->download_and_install(**offer);
  }
  // The install folder is byte for byte what it was, and nothing else is beside it.
  void expect_untouched(const std::map<std::string, std::string>& before) {
    EXPECT_EQ(snapshot(install), before);
    EXPECT_EQ(names_in(install.parent_path()), std::vector<std::string>{"ombrix-desktop"});
  }

  TestService service;
  servicekit::MinisignKey key;
  std::shared_ptr<platform::FakeUpdaterRestart> restarter = std::make_shared<platform::FakeUpdaterRestart>();
  fs::path install;
  std::atomic<bool> release_stalls{false};
};

TEST_F(SelfUpdate, InstallsAVerifiedArchiveBySwappingFoldersAndCarriesTheDriverOver) {
  write_file(install / "cua-driver", "user's driver", fs::perms(0755));
  const std::string archive = new_archive();
  serve(archive, key.sign(archive, "timestamp:1\tfile:ombrix.tar.gz"));
  auto u = updater();
  ASSERT_TRUE(u);
  Status s = offer_and_install(u);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(service.count("GET", "/desktop/latest.json"), 1u);
  EXPECT_EQ(service.count("GET", "/download/ombrix.tar.gz"), 1u);

  EXPECT_EQ(read_file(install / "ombrix-desktop"), "new program");
  EXPECT_EQ(read_file(install / "ombrix-zalo"), "new bridge");
  EXPECT_EQ(read_file(install / "share/notes.txt"), "hello");
  EXPECT_EQ(read_file(install / "cua-driver"), "user's driver");
  EXPECT_TRUE(fs::is_regular_file(install / std::string(install_layout::kMarker)));
  EXPECT_EQ(static_cast<int>(fs::status(install).permissions()), 0755);

  // The replaced folder waits beside it (the running program may still use it) until the next
  // start clears it; no download is left.
  auto beside = names_in(install.parent_path());
  ASSERT_EQ(beside.size(), 2u);
  const fs::path old = install.parent_path() / beside[0];
  EXPECT_TRUE(beside[0].starts_with(".ombrix-desktop.update-")) << beside[0];
  EXPECT_EQ(read_file(old / "ombrix-desktop"), "old program");
  install_layout::remove_stale(install.string());
  EXPECT_EQ(names_in(install.parent_path()), std::vector<std::string>{"ombrix-desktop"});

  ASSERT_TRUE(u->restart());
  EXPECT_EQ(restarter->restarted(), std::vector<std::string>{(install / "ombrix-desktop").string()});
  restarter->fail("spawn failed");
  EXPECT_FALSE(u->restart());
}

TEST_F(SelfUpdate, ASecondUpdateInTheSameProcessReplacesTheSameFolder) {
  // The program's folder is found once, before any update renames the folder it runs from.
  platform::set_updater_restart(restarter);
  json section = {{"endpoints", {service.url("/desktop/latest.json")}}, {"pubkey", key.public_base64()}};
  auto build = selfupdate::builder_for(section, v("1.2.2"), (install / "ombrix-desktop").string());
  for (const char* program : {"second program", "third program"}) {
    const std::string archive = make_targz({file("./ombrix-desktop", program, 0755)});
    serve(archive, key.sign(archive, "t"));
    auto service = build();
    ASSERT_TRUE(service) << service.error();
    auto offer = (*service)->check();
    ASSERT_TRUE(offer && *offer);
    Status s = (*service)->download_and_install(**offer);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(read_file(install / "ombrix-desktop"), program);
    ASSERT_TRUE((*service)->restart());
  }
  EXPECT_EQ(names_in(install.parent_path()).size(), 3u);  // the install folder and two replaced ones
  EXPECT_EQ(restarter->restarted(), std::vector<std::string>(2, (install / "ombrix-desktop").string()));
  EXPECT_FALSE(selfupdate::builder_for(section, v("1.2.2"), Error{"the running program has been removed"})());
  platform::set_updater_restart(nullptr);
}

TEST_F(SelfUpdate, RefusedUpdatesLeaveTheInstallFolderByteForByteAndNothingBesideIt) {
  const std::string archive = new_archive();
  std::string flipped = archive;
  flipped[flipped.size() / 2] ^= 0x20;
  servicekit::MinisignKey other;
  std::string edited = key.sign(archive, "timestamp:1");
  edited.replace(edited.find("timestamp:1"), 11, "timestamp:2");
  const std::string escaping = make_targz({file("./ombrix-desktop", "new", 0755), file("../x", "escaped")});
  const std::string link_out = make_targz({file("./ombrix-desktop", "new", 0755), symlink("out", ".."), file("out/x", "escaped")});
  const std::string no_program = make_targz({file("./ombrix-zalo", "bridge", 0755)});
  const std::string not_executable = make_targz({file("./ombrix-desktop", "new", 0644)});
  const std::string program_link = make_targz({file("./real", "new", 0755), symlink("./ombrix-desktop", "real")});

  struct Case {
    const char* what;
    std::string served;
    std::string signature;
    const char* error;
  } cases[] = {
      {"one byte flipped", flipped, key.sign(archive, "t"), "signature"},
      {"signed by another key", archive, other.sign(archive, "t"), "signature"},
      {"trusted comment edited", archive, edited, "signature"},
      {"legacy signature", archive, key.sign(archive, "t", true), "legacy"},
      {"signature of garbage", archive, "garbage", "signature"},
      {"signed archive with ../x", escaping, key.sign(escaping, "t"), "refused path"},
      {"signed archive with a link out", link_out, key.sign(link_out, "t"), "link leaves"},
      {"no program", no_program, key.sign(no_program, "t"), "does not hold the program"},
      {"program not executable", not_executable, key.sign(not_executable, "t"), "not an executable"},
      {"program is a link", program_link, key.sign(program_link, "t"), "not an executable"},
  };
  const auto before = snapshot(install);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    serve(c.served, c.signature);
    Status s = offer_and_install(updater());
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
    expect_untouched(before);
    EXPECT_FALSE(fs::exists(tmp / "prefix/x"));
    EXPECT_FALSE(fs::exists(tmp / "prefix/lib/x"));
  }
}

TEST_F(SelfUpdate, ManifestRequestsFailOnErrorsRedirectsOversizeAndSilence) {
  Reply redirect = Reply::status_only(302);
  redirect.headers = {{"Location", service.url("/elsewhere.json")}};
  service.reply("GET", "/elsewhere.json", Reply::json(manifest("9.0.0", "https://x/a", "s").dump()));
  Reply hang;
  hang.hang = true;
  // Only the silent service runs under a short limit; the others have the whole normal one to
  // answer, however slowly a loaded machine makes the connection.
  auto c0 = config();
  c0.limits.manifest_time = std::chrono::seconds(2);
  auto hurried = updater(c0);
  auto patient = updater();
  struct Case {
    const char* what;
    Reply reply;
    const char* error;
    selfupdate::Updater* u;
  } cases[] = {
      {"server error", Reply::json("{}", 500), "500", patient.get()},
      {"redirect", redirect, "302", patient.get()},
      {"oversized", Reply::json(std::string(70 * 1024, ' ') + "{}"), "larger", patient.get()},
      {"no answer", hang, "timed out", hurried.get()},
  };
  for (const Case& c : cases) {
    service.reply("GET", "/desktop/latest.json", c.reply);
    auto r = c.u->check();
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
  }
  EXPECT_EQ(service.count("GET", "/elsewhere.json"), 0u);
}

TEST_F(SelfUpdate, DownloadsAreCappedAndGiveUpWhenTheyStall) {
  const auto before = snapshot(install);
  const std::string archive = new_archive();
  auto c = config();
  c.limits.archive_bytes = archive.size() - 1;
  serve(archive, key.sign(archive, "t"));
  Status s = offer_and_install(updater(c));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("larger than"), std::string::npos) << s.error();
  expect_untouched(before);

  service.reply("GET", "/download/ombrix.tar.gz", Reply::status_only(404));
  s = offer_and_install(updater());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("404"), std::string::npos) << s.error();
  expect_untouched(before);

  // A few bytes, then silence.
  service.on_raw("GET", "/download/ombrix.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/gzip", [this](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("\x1f\x8b", 2);
      for (int i = 0; i < 600 && !release_stalls; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return false;
    });
  });
  c = config();
  c.limits.stall_bytes_per_second = 100;
  c.limits.stall_time = std::chrono::seconds(1);
  s = offer_and_install(updater(c));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("download failed"), std::string::npos) << s.error();
  expect_untouched(before);
}

TEST_F(SelfUpdate, OnlyAMarkedWritableInstallFolderIsEverReplaced) {
  const std::string exe = (install / "ombrix-desktop").string();
  auto found = install_layout::find(exe);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, install.string());

  json section = {{"endpoints", {service.url("/desktop/latest.json")}}, {"pubkey", key.public_base64()}};
  auto configured = selfupdate::configure(&section, v("1.2.2"), exe, restarter);
  ASSERT_TRUE(configured) << configured.error();
  EXPECT_EQ(configured->key.key_id, key.key_id());
  EXPECT_EQ(configured->endpoint, service.url("/desktop/latest.json"));

  json http = section;
  http["endpoints"] = {"http://127.0.0.1/desktop/latest.json"};
  json two = section;
  two["endpoints"].push_back(service.url("/other.json"));
  json bad_key = section;
  bad_key["pubkey"] = "AAAA";
  for (const json& s : {json(), json::object(), http, two, bad_key})
    EXPECT_FALSE(selfupdate::configure(&s, v("1.2.2"), exe, restarter)) << s.dump();
  EXPECT_FALSE(selfupdate::configure(nullptr, v("1.2.2"), exe, restarter));

  // A build tree or a folder without the marker.
  write_file(tmp / "build/ombrix-desktop", "program", fs::perms(0755));
  auto unmarked = install_layout::find((tmp / "build/ombrix-desktop").string());
  ASSERT_FALSE(unmarked);
  EXPECT_NE(unmarked.error().find("not an install folder"), std::string::npos);
  EXPECT_FALSE(selfupdate::configure(&section, v("1.2.2"), (tmp / "build/ombrix-desktop").string(), restarter));
  EXPECT_FALSE(install_layout::find("relative/ombrix-desktop"));

  if (::geteuid() != 0) {
    fs::permissions(install.parent_path(), fs::perms(0555));
    EXPECT_FALSE(install_layout::find(exe));
    fs::permissions(install.parent_path(), fs::perms(0755));
  }
}

TEST_F(SelfUpdate, LeftoversOfEarlierUpdatesAreRemovedButNothingElse) {
  const fs::path lib = install.parent_path();
  write_file(lib / ".ombrix-desktop.update-AbC123/ombrix-desktop", "old");
  fs::create_directory_symlink("/", lib / ".ombrix-desktop.update-link");  // removed as a link only
  write_file(lib / ".ombrix-desktop.update-x9", "partial download");
  write_file(lib / "other-program/file", "kept");
  write_file(lib / ".ombrix-desktop.updated", "kept");
  install_layout::remove_stale(install.string());
  EXPECT_EQ(names_in(lib), (std::vector<std::string>{".ombrix-desktop.updated", "ombrix-desktop", "other-program"}));
  EXPECT_TRUE(fs::exists("/tmp"));
}

// Two copies of one install: the first runs on from its folder after an update it did not restart
// into, and the second's first check cleans up. The first copy is a process of its own that holds
// its folder as the program does at start.
TEST_F(SelfUpdate, ASecondCopysCleanUpLeavesTheFolderTheFirstRunsFrom) {
  write_file(install / "cua-driver", "user's driver", fs::perms(0755));
  const fs::path lib = install.parent_path();
  write_file(lib / ".ombrix-desktop.update-gone1/ombrix-desktop", "older, unused");
  int held[2], go[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(go), 0);
  const std::string exe = (install / "ombrix-desktop").string();
  pid_t first = ::fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    // The first copy: holds its folder, waits for the update and the clean-up, then looks for its
    // companions where the program does.
    int code = install_layout::hold_running_folder(exe) ? 0 : 10;
    char c = 'h';
    (void)!::write(held[1], &c, 1);
    (void)!::read(go[0], &c, 1);
    if (install_layout::program_folder() != install.string()) code = 11;
    ::unsetenv(relay_computeruse::kPathVariable);
    if (relay_computeruse::driver_path() != (install / "cua-driver").string()) code = 12;
    ::_exit(code);
  }
  char c;
  ASSERT_EQ(::read(held[0], &c, 1), 1);

  const std::string archive = new_archive();
  serve(archive, key.sign(archive, "t"));
  Status installed = offer_and_install(updater());
  ASSERT_TRUE(installed) << installed.error();
  fs::path replaced;
  for (const auto& name : names_in(lib))
    if (name.starts_with(".ombrix-desktop.update-") && name != ".ombrix-desktop.update-gone1") replaced = lib / name;
  ASSERT_FALSE(replaced.empty());
  EXPECT_EQ(read_file(replaced / "ombrix-desktop"), "old program");

  // The second copy's clean-up: the unused leftover goes, the first copy's folder stays whole.
  install_layout::remove_stale(install.string());
  EXPECT_EQ(names_in(lib), (std::vector<std::string>{replaced.filename().string(), "ombrix-desktop"}));
  EXPECT_EQ(read_file(replaced / "ombrix-desktop"), "old program");
  EXPECT_EQ(read_file(replaced / "cua-driver"), "user's driver");

  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no lock, 11: wrong folder, 12: driver not found in the install folder";
  for (int fd : {held[0], held[1], go[0], go[1]}) ::close(fd);

  // Once the first copy has ended, its folder is a leftover like any other.
  install_layout::remove_stale(install.string());
  EXPECT_EQ(names_in(lib), std::vector<std::string>{"ombrix-desktop"});
}

TEST_F(SelfUpdate, TheCleanUpSkipsWhatAnUpdateAtWorkHolds) {
  auto download = install_layout::create_download_file(install.string());
  ASSERT_TRUE(download) << download.error();
  auto staging = install_layout::create_staging_dir(install.string());
  ASSERT_TRUE(staging) << staging.error();
  write_file(fs::path(staging->path) / "ombrix-desktop", "unpacking");
  install_layout::remove_stale(install.string());
  EXPECT_EQ(names_in(install.parent_path()).size(), 3u);

  ::close(download->fd);
  ::close(staging->lock);
  install_layout::remove_stale(install.string());
  EXPECT_EQ(names_in(install.parent_path()), std::vector<std::string>{"ombrix-desktop"});
}

}  // namespace
}  // namespace ombrix::testing
