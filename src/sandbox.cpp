#include "sandbox.hpp"

#include "yoyo.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace ombrix::sandbox {
namespace landlock_abi {

// The kernel's interface (stable across versions; the headers of older systems lack the later
// parts).
#ifndef SYS_landlock_create_ruleset
constexpr long SYS_landlock_create_ruleset = 444;
constexpr long SYS_landlock_add_rule = 445;
#endif
constexpr unsigned kCreateVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};
struct __attribute__((packed)) PathBeneath {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

constexpr std::uint64_t kExecute = 1ull << 0, kWriteFile = 1ull << 1, kReadFile = 1ull << 2, kReadDir = 1ull << 3,
                        kRefer = 1ull << 13, kTruncate = 1ull << 14, kIoctlDev = 1ull << 15;
constexpr std::uint64_t kNetBindTcp = 1ull << 0, kNetConnectTcp = 1ull << 1;
constexpr std::uint64_t kScopeAbstractUnix = 1ull << 0, kScopeSignal = 1ull << 1;

// The file-system rights each version knows.
std::uint64_t fs_rights(int abi) {
  std::uint64_t all = (1ull << 13) - 1;  // execute .. make_sym
  if (abi >= 2) all |= kRefer;
  if (abi >= 3) all |= kTruncate;
  if (abi >= 5) all |= kIoctlDev;
  return all;
}

}  // namespace landlock_abi

namespace {

namespace ll = landlock_abi;
using child_process::UniqueFd;

std::atomic<bool> FAIL_FOR_TESTS{false};

// Hidden home entries that hold only settings a command may need to read.
constexpr std::string_view kReadableHidden[] = {".gitconfig", ".gitignore", ".gitignore_global", ".gitattributes",
                                                ".profile",   ".bashrc",    ".bash_profile",     ".zshrc",
                                                ".inputrc",   ".editorconfig", ".vimrc"};

constexpr std::string_view kSystemFolders[] = {"/usr", "/bin",  "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc",
                                               "/opt", "/var",  "/proc", "/sys", "/dev",   "/run",   "/snap",   "/srv"};

class Builder {
 public:
  Builder(int ruleset, int abi) : ruleset_(ruleset), abi_(abi) {}

  // Adds `rights` beneath the object `fd` names; a file keeps only the rights a file can have.
  bool add_fd(int fd, std::uint64_t rights) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return true;  // a link grants nothing
    if (!S_ISDIR(st.st_mode)) rights &= ll::kExecute | ll::kWriteFile | ll::kReadFile | ll::kTruncate | ll::kIoctlDev;
    rights &= ll::fs_rights(abi_);
    ll::PathBeneath rule{rights, fd};
    return ::syscall(SYS_landlock_add_rule, ruleset_, ll::kRulePathBeneath, &rule, 0) == 0;
  }

  // Missing places are skipped; `follow` false keeps a link from standing for its target.
  bool add_path(const std::string& path, std::uint64_t rights, bool follow = true, bool required = false) {
    UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (!fd) return !required;
    return add_fd(fd.get(), rights) || !required;
  }

 private:
  int ruleset_;
  int abi_;
};

}  // namespace

void fail_for_tests(bool fail) { FAIL_FOR_TESTS = fail; }

Result<int> abi_version() {
  if (FAIL_FOR_TESTS) return Error{"landlock: the ruleset call failed (simulated)"};
  long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, ll::kCreateVersion);
  if (v < 1) return Error{"landlock: not offered by the kernel (" + os_error(errno) + ")"};
  return static_cast<int>(v);
}

Result<UniqueFd> ruleset_for(const std::string& folder, const std::optional<std::string>& workspace, int folder_fd) {
  auto abi = abi_version();
  if (!abi) return Error{abi.error()};
  const std::uint64_t all = ll::fs_rights(*abi);
  ll::RulesetAttr attr{all, 0, 0};
  if (*abi >= 4) attr.handled_access_net = ll::kNetBindTcp | ll::kNetConnectTcp;
  if (*abi >= 6) attr.scoped = ll::kScopeAbstractUnix | ll::kScopeSignal;
  UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!ruleset) return Error{"landlock: " + os_error(errno)};
  ::fcntl(ruleset.get(), F_SETFD, FD_CLOEXEC);

  Builder b(ruleset.get(), *abi);
  const std::uint64_t read = ll::kExecute | ll::kReadFile | ll::kReadDir;
  for (auto dir : kSystemFolders)
    if (!b.add_path(std::string(dir), read)) return Error{"landlock: " + os_error(errno)};
  if (!b.add_path("/dev/null", read | ll::kWriteFile | ll::kTruncate | ll::kIoctlDev))
    return Error{"landlock: " + os_error(errno)};

  // The home folder's entries as they are now, each by name.
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    if (DIR* d = ::opendir(home)) {
      while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (name.starts_with('.') && std::find(std::begin(kReadableHidden), std::end(kReadableHidden), name) ==
                                         std::end(kReadableHidden))
          continue;
        UniqueFd fd(::openat(::dirfd(d), e->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (fd && !b.add_fd(fd.get(), read)) {
          ::closedir(d);
          return Error{"landlock: " + os_error(errno)};
        }
      }
      ::closedir(d);
    }
    // git's own settings folder, without the rest of .config.
    if (!b.add_path(std::string(home) + "/.config/git", read, false)) return Error{"landlock: " + os_error(errno)};
  }

  std::vector<std::string> writable = {"/tmp"};
  if (const char* tmp = std::getenv("TMPDIR"); tmp && !yoyo::is_blocked_folder(tmp)) writable.emplace_back(tmp);
  if (workspace && !yoyo::is_blocked_folder(*workspace)) writable.push_back(*workspace);
  for (const auto& w : writable)
    if (!b.add_path(w, all)) return Error{"landlock: " + os_error(errno)};
  // The folder the command runs in, by the descriptor it changes into when there is one: the name
  // may lead elsewhere by now.
  if (folder_fd >= 0 ? !b.add_fd(folder_fd, all) : !b.add_path(folder, all, true, true))
    return Error{"landlock: " + os_error(errno)};
  return ruleset;
}

}  // namespace ombrix::sandbox
