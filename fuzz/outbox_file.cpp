// The outbox file after a crash: the first byte says how many whole records the file held (0-3),
// the rest is whatever the crash left after them (a torn line, garbage, more lines). Loading
// keeps every record that was whole, each loaded record can be written back as it was read, and
// the next append keeps every record the reader accepted and adds its own after them.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <memory>
#include <string>
#include <vector>

#include "fake_app.hpp"
#include "fuzz_check.hpp"
#include "msg_outbox.hpp"

namespace ob = ombrix::msg_outbox;

namespace {

ob::OutboxMessage record(int n, std::string content) {
  const std::string i = std::to_string(n);
  return {"zalo", n % 2 ? "user" : "group", "t" + i, "s" + i, "Người gửi " + i, "m" + i, "170000000000" + i,
          "xem trước", std::move(content), "Nhóm", "text", n == 3};
}

const std::vector<ob::OutboxMessage>& whole() {
  static const auto& records = *new std::vector<ob::OutboxMessage>{
      record(1, "nội dung 1"), record(2, "dòng 1\ndòng 2\t\"trích\" \\ \x01"), record(3, "Đặng Thị Ánh 😀")};
  return records;
}

// A private folder for the process, in memory where the machine has it, removed at exit.
std::string folder() {
  static std::string made;
  std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  made = base + "/ombrix-fuzz-outbox-XXXXXX";
  FUZZ_CHECK(::mkdtemp(made.data()) != nullptr);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(made, ignored);
  });
  return made;
}

void write_file(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto& app = *[] {
    auto a = std::make_shared<ombrix::platform::FakeApp>();
    a->set_dirs(folder(), "/nonexistent/config");
    return new std::shared_ptr<ombrix::platform::FakeApp>(a);
  }();
  static const std::string path = *ob::outbox_path(*app);
  if (size == 0) return 0;

  const std::size_t kept = data[0] % 4;
  std::string bytes;
  for (std::size_t i = 0; i < kept; ++i) bytes += whole()[i].to_line();
  bytes.append(fuzz_text(data + 1, size - 1));
  write_file(path, bytes);

  auto loaded = ob::load(path);
  FUZZ_CHECK(loaded.ok());
  const auto& records = loaded->records;
  FUZZ_CHECK(records.size() >= kept);
  for (std::size_t i = 0; i < kept; ++i) FUZZ_CHECK(records[i] == whole()[i]);
  for (const auto& r : records) {
    std::string line = r.to_line();  // throws when the record cannot be written back
    FUZZ_CHECK(line.find('\n') == line.size() - 1);
    line.pop_back();
    FUZZ_CHECK(ob::OutboxMessage::from_line(line) == r);
  }

  ob::QUEUED = 0;  // no eviction: the cap is not what this checks
  const ob::OutboxMessage added = record(4, "mới");
  FUZZ_CHECK(ob::append(*app, added));
  auto after = ob::load(path);
  FUZZ_CHECK(after.ok());
  std::vector<ob::OutboxMessage> expected = records;
  expected.push_back(added);
  FUZZ_CHECK(after->records == expected);
  return 0;
}
