#pragma once

// When to look for an update, and the conversation with the user about it.
//
// Threads: the update thread (started once by the setup step, detached, lives until the process
// ends) and short-lived interactive check threads (one per menu check). Each runs whole checks
// on itself and blocks on its own dialogs; nothing here ever runs on the main thread.
// Locks: none. CHECK_RUNNING is the only shared state: the check that sets it with an exchange
// owns it and clears it at its end (a check that restarts the program never clears it).
// The builder slot is set once before the checks start.

#include "app.hpp"
#include "result.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ombrix::updater {

extern std::atomic<bool> CHECK_RUNNING;

// What the self-updater service returns when the manifest offers a newer version.
struct Offer {
  std::string version;          // as the service displays it
  std::string current_version;  // likewise
  std::string url;              // the archive
  std::string signature;        // the text of its minisign signature file
};

// The self-updater service as the conversation uses it.
class Service {
 public:
  virtual ~Service() = default;
  // Nothing when no newer version is offered.
  virtual Result<std::optional<Offer>> check() = 0;
  // Downloads, verifies and installs the offer; afterwards the next launch runs it.
  virtual Status download_and_install(const Offer& offer) = 0;
  // Starts the installed program and ends this process; returns only on failure.
  virtual Status restart() = 0;
};

using Builder = std::function<Result<std::shared_ptr<Service>>()>;
// Sets how an updater is built for each check (the shell sets the real one at start-up).
void set_builder(Builder builder);

// Dialog texts.
inline constexpr const char* kTitle = "OmbrixPA";
inline constexpr const char* kUpdateTitle = "Cập nhật OmbrixPA";
inline constexpr const char* kBusy = "Đang có một phiên kiểm tra cập nhật chạy. Vui lòng chờ trong giây lát.";
inline constexpr const char* kUnavailable = "Không kiểm tra được cập nhật. Vui lòng thử lại sau.";
inline constexpr const char* kCheckFailed =
    "Không kiểm tra được cập nhật. Vui lòng kiểm tra kết nối mạng và thử lại.";
inline constexpr const char* kUpToDate = "Bạn đang dùng bản mới nhất của OmbrixPA.";
inline constexpr const char* kOffer = "Có bản cập nhật OmbrixPA {} (bạn đang dùng {}). Cập nhật ngay?";
inline constexpr const char* kUpdateNow = "Cập nhật ngay";
inline constexpr const char* kLater = "Để sau";
inline constexpr const char* kInstallFailed = "Cập nhật thất bại. OmbrixPA sẽ tự thử lại sau.";
inline constexpr const char* kRestartAsk = "Đã cài bản cập nhật. Khởi động lại OmbrixPA để hoàn tất?";
inline constexpr const char* kRestartNow = "Khởi động lại";
inline constexpr const char* kRestartFailed =
    "Không khởi động lại được OmbrixPA. Bản cập nhật sẽ chạy khi bạn mở lại OmbrixPA.";

inline constexpr std::chrono::seconds kFirstDelay{5};
inline constexpr std::chrono::seconds kPeriod{14400};

// Starts the update thread: after kFirstDelay, a silent check every kPeriod. The program stops
// with "failed to spawn thread" when the thread cannot be started.
void spawn_periodic_checks(platform::AppHandle app);
// The same with other waits (tests).
void spawn_periodic_checks(platform::AppHandle app, std::chrono::milliseconds first_delay,
                           std::chrono::milliseconds period);
// Starts a short-lived thread that runs one interactive check (the menu item's action).
void spawn_interactive_check(platform::AppHandle app);

// One whole check, dialogs included, on the calling thread (never the main thread). Returns
// when the conversation is over; true when it ended in a restart (the process is ending).
bool check(const platform::AppHandle& app, bool interactive);
// The offer dialog, the download and install, the restart dialog; true when it restarted.
bool prompt_and_install(const platform::AppHandle& app, Service& service, const Offer& offer);

}  // namespace ombrix::updater
