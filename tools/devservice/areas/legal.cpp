// The service's legal pages: the terms of use that the Zalo login page links to, opened in the
// user's browser, and how often they were asked for.
#include "devservice.hpp"

#include <atomic>

namespace ombrix::devservice {
namespace {

constexpr const char* kTermsPage = R"HTML(<!doctype html>
<html lang="vi">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Điều khoản sử dụng — OmbrixPA (dịch vụ phát triển)</title>
<style>
  body { font: 15px/1.6 system-ui, sans-serif; max-width: 720px; margin: 40px auto; padding: 0 16px; color: #1f2937; }
  h1 { font-size: 22px; }
  .note { color: #6b7280; font-size: 13px; }
</style>
</head>
<body>
<h1>Điều khoản sử dụng</h1>
<p class="note">Trang này do dịch vụ phát triển cục bộ phục vụ, thay cho trang điều khoản của dịch vụ thật.</p>
<h2>Theo dõi Zalo</h2>
<p>Khi bật theo dõi Zalo, OmbrixPA trên máy này đăng nhập Zalo Web bằng mã QR, đọc tin nhắn để tóm tắt những tin
quan trọng cho bạn và chỉ gửi bản tóm tắt ngắn lên OmbrixPA. Phiên đăng nhập chỉ lưu trên máy này.</p>
<p>Bạn có thể tắt theo dõi bất cứ lúc nào từ biểu tượng OmbrixPA trên thanh trạng thái.</p>
</body>
</html>
)HTML";

void install(DevService& dev) {
  auto views = std::make_shared<std::atomic<std::int64_t>>(0);
  dev.http().on("GET", "/legal/terms", [views](const Received&) {
    ++*views;
    return Reply::html(kTermsPage);
  });
  dev.http().on("GET", "/dev/legal", [views](const Received&) {
    return json_reply({{"terms_path", "/legal/terms"}, {"terms_views", views->load()}});
  });
  dev.add_panel("legal.html");
}

}  // namespace
OMBRIX_DEV_AREA("legal", 40, install);
}  // namespace ombrix::devservice
