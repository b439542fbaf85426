#include "app.hpp"

#include "log.hpp"
#include "url.hpp"

#include <future>

namespace ombrix::platform {

void App::post_and_wait(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  post([fn = std::move(fn), done] {
    try {
      fn();
    } catch (...) {
      done->set_exception(std::current_exception());
      return;
    }
    done->set_value();
  });
  f.get();
}

Result<std::vector<Cookie>> App::cookies_for_url_blocking(std::string_view url) {
  if (on_main_thread()) return Error{"cookies cannot be awaited on the main thread"};
  auto promise = std::make_shared<std::promise<Result<std::vector<Cookie>>>>();
  auto future = promise->get_future();
  std::string u(url);
  post([this, u, promise] {
    cookies_for_url(u, [promise](Result<std::vector<Cookie>> r) { promise->set_value(std::move(r)); });
  });
  return future.get();
}

DialogAnswer App::message_dialog_blocking(MessageDialog dialog) {
  if (on_main_thread()) {
    log("dialog", "a waiting dialog was asked for on the main thread; answering no");
    return DialogAnswer::No;
  }
  auto promise = std::make_shared<std::promise<DialogAnswer>>();
  auto future = promise->get_future();
  message_dialog(std::move(dialog), [promise](DialogAnswer a) { promise->set_value(a); });
  return future.get();
}

std::optional<std::string> App::pick_folder_blocking(std::string title) {
  if (on_main_thread()) {
    log("dialog", "a waiting folder panel was asked for on the main thread; answering nothing");
    return std::nullopt;
  }
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = promise->get_future();
  pick_folder_dialog(std::move(title), [promise](std::optional<std::string> p) { promise->set_value(std::move(p)); });
  return future.get();
}

std::optional<std::string> App::save_file_blocking(SaveFileDialog dialog) {
  if (on_main_thread()) {
    log("dialog", "a waiting save panel was asked for on the main thread; answering nothing");
    return std::nullopt;
  }
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = promise->get_future();
  save_file_dialog(std::move(dialog), [promise](std::optional<std::string> p) { promise->set_value(std::move(p)); });
  return future.get();
}

std::vector<std::string> App::launch_urls() const {
  std::vector<std::string> out;
  auto all = args();
  for (size_t i = 1; i < all.size(); ++i) {
    auto u = Url::parse(all[i]);
    if (u && u->scheme == "ombrix") out.push_back(all[i]);
  }
  return out;
}

}  // namespace ombrix::platform
