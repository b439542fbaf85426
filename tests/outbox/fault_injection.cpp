#include "outbox/fault_injection.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ombrix::msg_outbox::faults {
std::atomic<bool> fail_next_rename{false};
std::atomic<bool> fail_next_pwrite{false};
std::atomic<bool> fail_next_write{false};
std::atomic<std::size_t> partial_write{0};
namespace {
std::atomic<bool> write_failing{false};
}
}  // namespace ombrix::msg_outbox::faults

namespace faults = ombrix::msg_outbox::faults;

extern "C" int rename(const char* from, const char* to) {
  if (faults::fail_next_rename.exchange(false)) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  if (fd > 2) {
    if (faults::write_failing.exchange(false)) {
      errno = ENOSPC;
      return -1;
    }
    if (faults::fail_next_write.exchange(false)) {
      faults::write_failing = true;
      count = std::min(count, faults::partial_write.load());
      if (count == 0) {
        faults::write_failing = false;
        errno = ENOSPC;
        return -1;
      }
    }
  }
  return ::syscall(SYS_write, fd, buf, count);
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  if (fd > 2 && faults::fail_next_pwrite.exchange(false)) {
    errno = EIO;
    return -1;
  }
  return ::syscall(SYS_pwrite64, fd, buf, count, offset);
}
