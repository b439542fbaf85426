// Sending a 25 MiB file with the "send_local_file" tool to the development service on loopback,
// against one plain libcurl upload of the same bytes to the same service, in the same run. The
// tool uses the service's default chunk size. Prints both throughputs and their ratio.

#include "devservice.hpp"
#include "relay_send.hpp"
#include "settings.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The program trusts the system store and the development CA; so does the plain upload.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* ca_file) {
  return SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(ssl_ctx), static_cast<const char*>(ca_file), nullptr) == 1
             ? CURLE_OK
             : CURLE_SSL_CACERT_BADFILE;
}

// One POST of the whole body over a new connection, as plainly as libcurl does it.
double plain_upload(const std::string& url, const std::string& token, const std::string& ca, const std::string& body) {
  CURL* c = curl_easy_init();
  if (!c) throw std::runtime_error("curl_easy_init");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, ca.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
  curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, token.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  const auto start = Clock::now();
  CURLcode rc = curl_easy_perform(c);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK || status != 200) throw std::runtime_error(fmt::format("plain upload failed: {} {}", int(rc), status));
  return seconds;
}

}  // namespace

int main() {
  using namespace ombrix;
  try {
    devservice::Options options = devservice::default_options();
    options.port = 0;
    devservice::DevService dev(options);
    const std::string ca = settings::service().extra_ca_file;
    settings::override_service_for_tests({dev.origin(), ca});

    // A device session, as the program would have it.
    auto& session = dev.session();
    auto refresh = session.enroll(session.issue_cookie(), {"bench-device", "bench", "macos", 0}, devservice::now_unix());
    auto tokens = refresh ? session.refresh(*refresh) : std::nullopt;
    if (!tokens) throw std::runtime_error("cannot make a session");

    char pattern[] = "/tmp/ombrix-upload-bench-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    const std::filesystem::path dir = pattern;
    std::string bytes(relay_send::kMaxFileBytes, '\0');
    std::mt19937_64 random(7);
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t v = random();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    const std::string file = (dir / "payload.bin").string();
    std::ofstream(file, std::ios::binary) << bytes;
    const std::string args = nlohmann::json{{"path", file}, {"dest_path", "bench/payload.bin"}}.dump();

    auto client = httpclient::Client::build({std::chrono::seconds(120), {}});
    if (!client) throw std::runtime_error(client.error());
    auto call = [&](const std::string& path, const nlohmann::json& body) {
      auto reply = relay_send::post_json(*client, dev.origin() + path, body, relay_send::bearer_sender(tokens->access));
      if (!reply) throw std::runtime_error(path + ": " + reply.error());
      return *reply;
    };
    const std::uint64_t default_chunk = [&] {
      httpclient::Request request;
      request.url = dev.origin() + "/dev/files";
      auto reply = client->send(request);
      if (!reply || !reply->success()) throw std::runtime_error("cannot read the upload settings");
      return nlohmann::json::parse(reply->body)["chunk_size"].get<std::uint64_t>();
    }();

    std::vector<double> tool_times, plain_times;
    for (int round = 0; round < kRounds; ++round) {
      auto start = Clock::now();
      auto sent = relay_send::run(args, tokens->access);
      tool_times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      if (!sent) throw std::runtime_error("tool failed: " + sent.error());

      // The plain upload: one request carrying the whole file, into an upload of one chunk.
      call("/dev/files/settings", {{"chunk_size", bytes.size()}});
      auto init = call("/api/v1/me/workspace/uploads/init", {{"path", "bench/plain.bin"}, {"totalSize", bytes.size()}});
      const std::string id = init["uploadId"].get<std::string>();
      call("/dev/files/settings", {{"chunk_size", default_chunk}});
      plain_times.push_back(
          plain_upload(dev.origin() + "/api/v1/me/workspace/uploads/chunk?uploadId=" + id + "&index=0", tokens->access,
                       ca, bytes));
      auto done = call("/api/v1/me/workspace/uploads/complete", {{"uploadId", id}});
      if (done["file"]["sha256"] != (*sent)["workspace"]["sha256"]) throw std::runtime_error("the two uploads differ");
    }

    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    const double mib = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
    const double tool = median(tool_times), plain = median(plain_times);
    std::printf("send_local_file, %.0f MiB in chunks of %llu bytes: median %.1f ms (%.0f MiB/s)\n", mib, 
                static_cast<unsigned long long>(default_chunk), tool * 1000, mib / tool);
    std::printf("plain libcurl upload of the same bytes:        median %.1f ms (%.0f MiB/s)\n", plain * 1000,
                mib / plain);
    std::printf("ratio (tool throughput / plain throughput): %.2f\n", plain / tool);
    std::filesystem::remove_all(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "upload_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
