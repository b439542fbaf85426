// The relay against the development service: a directive sent from the service shows the consent
// card, a click in the real window allows it (always), the result comes back; the same command
// sent again runs under the remembered grant without a card.
#include "e2e/e2e_fixture.hpp"
#include "support/command_output.hpp"
#include "ombrix/build_settings.hpp"

#include <gdk/gdkx.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace ombrix::e2e {
namespace {

// The program's consent card on the display, or "" (other tests may show cards of their own).
std::string card_window() {
  std::string ids = testing::x_window_search("--name 'OmbrixPA — Xác nhận'");
  size_t at = 0;
  while (at < ids.size()) {
    size_t end = ids.find('\n', at);
    std::string id = ids.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? ids.size() : end + 1;
    std::string pid = testing::command_output("xdotool getwindowpid " + id + " 2>/dev/null");
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + pid + "/exe", ec);
    if (!ec && exe.filename() == "ombrix-desktop") return id;
  }
  return "";
}

// A click at a point of the card, as a user would make it. The card is 580 x 560 and laid out by
// its own page: the "Luôn cho phép" row spans y 459-477, "Cho phép" x 460-562, y 487-523.
bool click(const std::string& window, int x, int y) {
  // Raised and clicked in one go, so no other window can come between.
  return std::system(("xdotool windowraise " + window + " mousemove --sync --window " + window + " " +
                      std::to_string(x) + " " + std::to_string(y) + " click 1")
                         .c_str()) == 0;
}

// The colour of a window's point as the display shows it, or nothing when it cannot be read
// (the window is gone, or no display).
std::optional<std::array<int, 3>> colour_at(const std::string& window, int x, int y) {
  static const bool display = gdk_init_check(nullptr, nullptr);
  if (!display || window.empty()) return std::nullopt;
  GdkDisplay* d = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(d)) return std::nullopt;
  gdk_x11_display_error_trap_push(d);  // the window may close at any moment
  GdkWindow* w = gdk_x11_window_foreign_new_for_display(d, std::stoul(window));
  GdkPixbuf* pixels = w != nullptr ? gdk_pixbuf_get_from_window(w, x, y, 1, 1) : nullptr;
  if (w != nullptr) g_object_unref(w);
  gdk_x11_display_error_trap_pop_ignored(d);
  if (pixels == nullptr) return std::nullopt;
  const guchar* p = gdk_pixbuf_get_pixels(pixels);
  std::array<int, 3> rgb = {p[0], p[1], p[2]};
  g_object_unref(pixels);
  return rgb;
}

// The card's page fills the card in once loaded, then turns "Cho phép" on, from its faded colour
// to the full one of the card's level: a click before that is lost. The point is on the button,
// left of its text.
bool card_ready(const std::string& window) {
  auto at = colour_at(window, 466, 505);
  if (!at) return false;
  const std::array<int, 3> full[] = {{0xdc, 0x26, 0x26}, {0xd9, 0x77, 0x06}, {0x25, 0x63, 0xeb}};
  for (const auto& c : full)
    if (std::abs((*at)[0] - c[0]) <= 8 && std::abs((*at)[1] - c[1]) <= 8 && std::abs((*at)[2] - c[2]) <= 8) return true;
  return false;
}

TEST_F(EndToEnd, ADirectiveIsAllowedOnTheCardAndThenRunsUnderTheRememberedGrant) {
  ASSERT_TRUE(dev().wait_for_device(180s)) << "the device did not enrol";
  auto connected = DevClient::poll<bool>(180s, [&]() -> std::optional<bool> {
    const nlohmann::json relay = dev().get("/dev/relay").body;
    for (const auto& c : relay["connections"])
      if (c["open"] == true) return true;
    return std::nullopt;
  });
  ASSERT_TRUE(connected) << "the relay did not connect";

  const std::string dir = std::filesystem::canonical(home()).string();
  const nlohmann::json args = {{"command", "echo e2e-ok"}, {"cwd", dir}};
  const std::string first = dev().send_directive("run_local_command", args.dump());

  auto window = DevClient::poll<std::string>(90s, [&]() -> std::optional<std::string> {
    std::string id = card_window();
    if (id.empty()) return std::nullopt;
    return id;
  });
  ASSERT_TRUE(window) << "no consent card appeared";
  ASSERT_TRUE(DevClient::poll<bool>(90s, [&]() -> std::optional<bool> {
    if (card_ready(*window)) return true;
    return std::nullopt;
  })) << "the card never showed its page";
  ASSERT_TRUE(click(*window, 60, 468));   // "Luôn cho phép"
  ASSERT_TRUE(click(*window, 511, 505));  // "Cho phép"

  auto result = dev().wait_for_result(first, 20s);
  // A click that the loaded machine lost is made again while the card still waits.
  for (int i = 0; i < 3 && !result && !card_window().empty(); ++i) {
    ASSERT_TRUE(click(*window, 511, 505));
    result = dev().wait_for_result(first, 20s);
  }
  ASSERT_TRUE(result) << "no result came back";
  EXPECT_EQ((*result)["result"]["ok"], true) << result->dump();
  EXPECT_EQ((*result)["result"]["output"]["stdout"], "e2e-ok\n");
  EXPECT_EQ((*result)["result"]["output"]["cwd"], dir);
  EXPECT_TRUE(DevClient::poll<bool>(30s, [&]() -> std::optional<bool> {
    if (card_window().empty()) return true;
    return std::nullopt;
  })) << "the card stayed open";

  // Remembered: the same command runs again with no card at all.
  const std::string second = dev().send_directive("run_local_command", args.dump());
  auto again = dev().wait_for_result(second, 90s);
  ASSERT_TRUE(again) << "the second directive did not run without a card";
  EXPECT_EQ((*again)["result"]["output"]["stdout"], "e2e-ok\n");
  EXPECT_TRUE(card_window().empty());

  // The grant cleared in the keyring from outside (as the keyring manager does): the next
  // directive gets the card again, and an answer without "Luôn cho phép" stores nothing.
  const std::string item = "xdg:schema '" + std::string(build::app_id) + "' service '" +
                           std::string(build::keychain_service) + "' account relay_grants";
  ASSERT_EQ(std::system(("secret-tool clear " + item).c_str()), 0);
  const std::string third = dev().send_directive("run_local_command", args.dump());
  window = DevClient::poll<std::string>(90s, [&]() -> std::optional<std::string> {
    std::string id = card_window();
    if (id.empty()) return std::nullopt;
    return id;
  });
  ASSERT_TRUE(window) << "a grant cleared outside still ran the command without a card";
  ASSERT_TRUE(DevClient::poll<bool>(90s, [&]() -> std::optional<bool> {
    if (card_ready(*window)) return true;
    return std::nullopt;
  })) << "the card never showed its page";
  ASSERT_TRUE(click(*window, 511, 505));  // "Cho phép" only
  auto once = dev().wait_for_result(third, 20s);
  for (int i = 0; i < 3 && !once && !card_window().empty(); ++i) {
    ASSERT_TRUE(click(*window, 511, 505));
    once = dev().wait_for_result(third, 20s);
  }
  ASSERT_TRUE(once) << "no result came back";
  EXPECT_EQ((*once)["result"]["output"]["stdout"], "e2e-ok\n");
  EXPECT_EQ(testing::command_output("secret-tool lookup " + item + " 2>/dev/null").find("echo e2e-ok"),
            std::string::npos)
      << "the cleared grant was written back";

  // A spoiled directive is refused and reported.
  const std::string spoiled = dev().send_directive("run_local_command", args.dump(), "bad_signature");
  auto refused = dev().wait_for_result(spoiled, 90s);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["result"]["error"], "directive rejected: directive signature invalid");
}

}  // namespace
}  // namespace ombrix::e2e
