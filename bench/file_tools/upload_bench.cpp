// send_local_file with a 25 MiB file through the program's real path: the directive put on the
// relay's stream by the development service, the remembered grant (a private test keyring), the
// upload's init, chunk and complete requests, and the result report, until the service receives
// the report. Against libcurl making the same init, chunk and complete requests with the same
// bytes and chunk size over one kept connection, in the same run, alternated.
// Goal: program throughput >= 0.9 x the bare requests'.

#include "../common/relay_path.hpp"
#include "grants.hpp"
#include "relay_send.hpp"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

using namespace ombrix;
using bench::Clock;

}  // namespace

int main() {
  constexpr int kWarm = 1, kRounds = 7;
  try {
    bench::RelayPath path;
    char pattern[] = "/tmp/ombrix-upload-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    const std::string dir = std::filesystem::canonical(pattern).string();
    std::string bytes(relay_send::kMaxFileBytes, '\0');
    std::mt19937_64 random(7);
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t v = random();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    const std::string file = dir + "/payload.bin";
    std::ofstream(file, std::ios::binary) << bytes;
    grants::remember({"send_local_file", dir, relay::Sensitivity::ExternalSend, std::nullopt, "gửi file", 1, std::nullopt});
    const std::string args = nlohmann::json{{"path", file}, {"dest_path", "bench/payload.bin"}}.dump();

    bench::BareCurl bare(std::string(build::extra_ca_file), path.access());
    const std::string origin = path.dev().origin();
    std::string tool_sha, bare_sha;
    std::uint64_t chunk_size = 0;
    auto run_bare = [&] {
      auto start = Clock::now();
      auto init = nlohmann::json::parse(bare.post(origin + "/api/v1/me/workspace/uploads/init", "application/json",
                                                  nlohmann::json{{"path", "bench/bare.bin"}, {"totalSize", bytes.size()}}.dump()));
      const std::string id = init["uploadId"].get<std::string>();
      chunk_size = init["chunkSize"].get<std::uint64_t>();
      std::uint64_t index = 0;
      for (std::uint64_t offset = 0; offset < bytes.size(); offset += chunk_size, ++index) {
        // The bytes of a chunk are copied out as the tool does.
        const std::string chunk = bytes.substr(offset, std::min<std::uint64_t>(chunk_size, bytes.size() - offset));
        bare.post(origin + "/api/v1/me/workspace/uploads/chunk?uploadId=" + id + "&index=" + std::to_string(index),
                  "application/octet-stream", chunk);
      }
      auto done = nlohmann::json::parse(
          bare.post(origin + "/api/v1/me/workspace/uploads/complete", "application/json", nlohmann::json{{"uploadId", id}}.dump()));
      auto end = Clock::now();
      bare_sha = done["file"]["sha256"].get<std::string>();
      return bench::ms_between(start, end);
    };
    auto run_tool = [&] {
      auto [start, call_id] = path.send("send_local_file", args);
      auto [arrived, body] = path.arrivals().wait(call_id);
      auto result = nlohmann::json::parse(body);
      if (result.value("ok", false) != true) throw std::runtime_error("the tool failed");
      tool_sha = result["output"]["workspace"]["sha256"].get<std::string>();
      return bench::ms_between(start, arrived);
    };

    auto run_direct = [&] {
      auto start = Clock::now();
      auto sent = relay_send::run(args, relay_send::bearer_sender(path.access()));
      if (!sent) throw std::runtime_error("the tool failed: " + sent.error());
      return bench::ms_between(start, Clock::now());
    };
    std::vector<double> tool_ms, bare_ms, direct_ms;
    for (int round = 0; round < kWarm + kRounds; ++round) {
      double t = 0, b = 0;
      if (round % 2 == 0) {
        t = run_tool();
        b = run_bare();
      } else {
        b = run_bare();
        t = run_tool();
      }
      if (tool_sha != bare_sha) throw std::runtime_error("the two uploads differ");
      const double d = run_direct();
      if (round < kWarm) continue;
      direct_ms.push_back(d);
      tool_ms.push_back(t);
      bare_ms.push_back(b);
    }
    const double mib = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
    const double tool = bench::median(tool_ms), plain = bench::median(bare_ms);
    std::printf("send_local_file %.0f MiB, directive to result received (program): %.1f ms (%.0f MiB/s, median of %d)\n",
                mib, tool, mib * 1000 / tool, kRounds);
    std::printf("bare libcurl init + chunks of %llu bytes + complete:               %.1f ms (%.0f MiB/s)\n",
                static_cast<unsigned long long>(chunk_size), plain, mib * 1000 / plain);
    std::printf("the tool alone, called in this process:                            %.1f ms\n", bench::median(direct_ms));
    std::printf("ratio program throughput / bare throughput: %.2f (goal: at least 0.90)\n", plain / tool);
    std::filesystem::remove_all(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "upload_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
