// The program's forwarding functions for the libraries it opens on first use: this test program
// links them in place of the libraries, as the program does.

#include "deferred_library.hpp"
#include "ombrix/deferred_sonames.hpp"

#include <archive.h>
#include <curl/curl.h>
#include <sodium.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace ombrix {
namespace {

bool loaded(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

// Each case runs in a process of its own: what a case opens, it opened itself.
TEST(DeferredLibraries, NoneIsInTheProcessBeforeItsFirstCall) {
  for (const char* soname : {deferred::soname::kCurl, deferred::soname::kArchive, deferred::soname::kSodium,
                             deferred::soname::kNotify, deferred::soname::kIndicator})
    EXPECT_FALSE(loaded(soname)) << soname;
  CURLU* url = curl_url();
  ASSERT_NE(url, nullptr);
  curl_url_cleanup(url);
  EXPECT_TRUE(loaded(deferred::soname::kCurl));
  EXPECT_FALSE(loaded(deferred::soname::kSodium));
}

struct Sink {
  std::string body;
};

size_t write_to(char* data, size_t size, size_t count, void* user) {
  static_cast<Sink*>(user)->body.append(data, size * count);
  return size * count;
}

struct Locks {
  int locked = 0;
  int unlocked = 0;
};

class CurlForwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ombrix-deferred-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    file_ = dir_ / "page.txt";
    std::ofstream(file_) << "hello from a file";
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file_url() const { return "file://" + file_.string(); }

  std::filesystem::path dir_, file_;
};

// Every kind of option argument reaches the library as given: a string, a number, a function, a
// pointer, a 64-bit size, and the one pointer every information item is written through.
TEST_F(CurlForwarding, EveryKindOfArgumentArrives) {
  CURL* c = curl_easy_init();
  ASSERT_NE(c, nullptr);
  Sink sink;
  const std::string url = file_url();
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_URL, url.c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_to), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink), CURLE_OK);
  ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
  EXPECT_EQ(sink.body, "hello from a file");
  curl_off_t size = -1;
  EXPECT_EQ(curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &size), CURLE_OK);
  EXPECT_EQ(size, 17);

  // Reading from an offset: the 64-bit offset arrived whole.
  curl_easy_reset(c);
  sink.body.clear();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_to);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(6)), CURLE_OK);
  ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
  EXPECT_EQ(sink.body, "from a file");

  // A file that is not there: the library's own words for its error.
  curl_easy_setopt(c, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(0));
  const std::string missing = "file://" + (dir_ / "absent.txt").string();
  curl_easy_setopt(c, CURLOPT_URL, missing.c_str());
  const CURLcode refused = curl_easy_perform(c);
  EXPECT_EQ(refused, CURLE_FILE_COULDNT_READ_FILE);
  EXPECT_STRNE(curl_easy_strerror(refused), "");

  // A number where a number belongs, out of its range: the library saw the number.
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_MAXREDIRS, -2L), CURLE_BAD_FUNCTION_ARGUMENT);
  curl_easy_cleanup(c);
}

TEST_F(CurlForwarding, ShareOptionsAndHeaderLists) {
  Locks locks;
  CURLSH* share = curl_share_init();
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS), CURLSHE_OK);
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_LOCKFUNC,
                              +[](CURL*, curl_lock_data, curl_lock_access, void* user) {
                                ++static_cast<Locks*>(user)->locked;
                              }),
            CURLSHE_OK);
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC,
                              +[](CURL*, curl_lock_data, void* user) { ++static_cast<Locks*>(user)->unlocked; }),
            CURLSHE_OK);
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_USERDATA, &locks), CURLSHE_OK);
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_SHARE, 9999), CURLSHE_BAD_OPTION);
  CURL* c = curl_easy_init();
  // Joining a share takes its lock, through the functions and the data given above.
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_SHARE, share), CURLE_OK);
  EXPECT_GT(locks.locked, 0);
  EXPECT_EQ(locks.locked, locks.unlocked);
  curl_slist* headers = curl_slist_append(nullptr, "Accept: text/plain");
  headers = curl_slist_append(headers, "X-Two: 2");
  ASSERT_NE(headers, nullptr);
  EXPECT_STREQ(headers->next->data, "X-Two: 2");
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers), CURLE_OK);
  curl_easy_cleanup(c);
  curl_slist_free_all(headers);
  EXPECT_EQ(curl_share_cleanup(share), CURLSHE_OK);
}

TEST(DeferredLibraries, UrlPartsRoundTrip) {
  CURLU* url = curl_url();
  ASSERT_EQ(curl_url_set(url, CURLUPART_URL, "https://example.com:8443/a/b?x=1", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(curl_url_get(url, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "example.com");
  curl_free(host);
  char* port = nullptr;
  ASSERT_EQ(curl_url_get(url, CURLUPART_PORT, &port, 0), CURLUE_OK);
  EXPECT_STREQ(port, "8443");
  curl_free(port);
  curl_url_cleanup(url);
}

TEST(DeferredLibraries, SodiumHashesAndEncodes) {
  ASSERT_GE(sodium_init(), 0);
  EXPECT_TRUE(loaded(deferred::soname::kSodium));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>("abc"), 3);
  char b64[64];
  ASSERT_NE(sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL), nullptr);
  EXPECT_STREQ(b64, "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  unsigned char back[crypto_hash_sha256_BYTES];
  size_t length = 0;
  ASSERT_EQ(sodium_base642bin(back, sizeof back, b64, std::strlen(b64), nullptr, &length, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  EXPECT_EQ(length, sizeof digest);
  EXPECT_EQ(std::memcmp(back, digest, sizeof digest), 0);
}

TEST(DeferredLibraries, ArchiveReportsAMissingFile) {
  struct archive* a = archive_read_new();
  ASSERT_NE(a, nullptr);
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, "/nonexistent/ombrix-update.tar.gz", 10240), ARCHIVE_FATAL);
  EXPECT_NE(archive_error_string(a), nullptr);
  EXPECT_EQ(archive_read_free(a), ARCHIVE_OK);
  EXPECT_TRUE(loaded(deferred::soname::kArchive));
}

TEST(DeferredLibrariesDeathTest, AMissingLibraryOrNameEndsTheProgramWithOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(deferred::Library("libombrix-absent.so.7").symbol("anything"), testing::ExitedWithCode(101),
              "^fatal: cannot load libombrix-absent\\.so\\.7: .*\n$");
  EXPECT_EXIT(deferred::sodium().symbol("ombrix_no_such_function"), testing::ExitedWithCode(101),
              "^fatal: libsodium\\.so\\.[0-9]+ has no ombrix_no_such_function\n$");
}

}  // namespace
}  // namespace ombrix
