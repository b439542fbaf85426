#include "event_stream.hpp"

#include "https_service.hpp"

#include <httplib.h>

namespace ombrix::servicekit {

std::string sse_block(const std::string& event, const std::string& data) {
  std::string out = "event: " + event + "\n";
  std::size_t start = 0;
  while (true) {
    std::size_t lf = data.find('\n', start);
    out += "data: " + data.substr(start, lf == std::string::npos ? std::string::npos : lf - start) + "\n";
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  out += "\n";
  return out;
}

EventStreams::EventStreams(HttpsService& http, std::chrono::milliseconds keep_alive) : keep_alive_(keep_alive) {
  http.on_stop([state = state_] {
    {
      std::lock_guard guard(state->mutex);
      state->closed = true;
    }
    state->cv.notify_all();
  });
}

void EventStreams::close_all() {
  {
    std::lock_guard guard(state_->mutex);
    state_->closed = true;
  }
  state_->cv.notify_all();
}

void EventStreams::serve(const std::string& key, httplib::Response& res, std::function<void()> on_end) {
  auto stream = std::make_shared<Stream>();
  stream->key = key;
  {
    std::lock_guard guard(state_->mutex);
    auto range = state_->open.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) it->second->ended = true;
    state_->open.emplace(key, stream);
  }
  state_->cv.notify_all();

  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  auto keep_alive = keep_alive_;
  res.set_chunked_content_provider(
      "text/event-stream",
      [state = state_, stream, keep_alive](size_t, httplib::DataSink& sink) {
        std::unique_lock lock(state->mutex);
        if (!stream->greeted) {
          stream->greeted = true;
          lock.unlock();
          return sink.write(": connected\n\n", 13);
        }
        auto& queue = state->pending[stream->key];
        bool woke = state->cv.wait_for(lock, keep_alive,
                                       [&] { return state->closed || stream->ended || !queue.empty(); });
        if (state->closed || stream->ended) {
          lock.unlock();
          sink.done();
          return true;
        }
        if (!woke) {
          lock.unlock();
          static constexpr char kComment[] = ": keep-alive\n\n";
          return sink.write(kComment, sizeof kComment - 1);
        }
        std::string block = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        if (sink.write(block.data(), block.size())) return true;
        // The client has gone: the event waits for its next connection.
        lock.lock();
        state->pending[stream->key].push_front(std::move(block));
        return false;
      },
      [state = state_, stream, on_end = std::move(on_end)](bool) {
        {
          std::lock_guard guard(state->mutex);
          stream->ended = true;
          auto range = state->open.equal_range(stream->key);
          for (auto it = range.first; it != range.second; ++it)
            if (it->second == stream) {
              state->open.erase(it);
              break;
            }
        }
        if (on_end) on_end();
      });
}

void EventStreams::send(const std::string& key, const std::string& event, const std::string& data) {
  {
    std::lock_guard guard(state_->mutex);
    state_->pending[key].push_back(sse_block(event, data));
  }
  state_->cv.notify_all();
}

std::size_t EventStreams::open_streams(const std::string& key) const {
  std::lock_guard guard(state_->mutex);
  return state_->open.count(key);
}

std::size_t EventStreams::queued(const std::string& key) const {
  std::lock_guard guard(state_->mutex);
  auto it = state_->pending.find(key);
  return it == state_->pending.end() ? 0 : it->second.size();
}

}  // namespace ombrix::servicekit
