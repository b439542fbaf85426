#pragma once

// Held-open text/event-stream replies, one queue of events per key (the device id).
//
// Threads: each open stream runs on one of the HTTP worker threads, inside cpp-httplib's content
// provider; send() may be called from any thread. One lock guards the queues and the stream list;
// nothing is written to a socket while it is held. A new stream for a key supersedes the older
// ones of that key (the client keeps one connection at a time), so an event never goes to a
// connection the client has already left. Every stream ends when the service stops.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace httplib {
struct Response;
}

namespace ombrix::servicekit {

class HttpsService;

// One event block: "event: NAME", one "data: " line per line of `data`, closed by two line feeds.
std::string sse_block(const std::string& event, const std::string& data);

class EventStreams {
 public:
  // `keep_alive`: how long a stream stays silent before it sends a comment line.
  EventStreams(HttpsService& http, std::chrono::milliseconds keep_alive);
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  // Turns `res` into a held-open 200 text/event-stream reply for `key`. `on_end` runs when the
  // stream has ended (client gone, superseded or the service stopping).
  void serve(const std::string& key, httplib::Response& res, std::function<void()> on_end = nullptr);

  // Queues one event for `key`; an open stream sends it at once, otherwise the next stream that
  // opens for the key does.
  void send(const std::string& key, const std::string& event, const std::string& data);

  std::size_t open_streams(const std::string& key) const;
  std::size_t queued(const std::string& key) const;
  // Ends every stream (the service is stopping).
  void close_all();

 private:
  struct Stream {
    std::string key;
    bool greeted = false;
    bool ended = false;
  };
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool closed = false;
    std::map<std::string, std::deque<std::string>> pending;  // key -> event blocks
    std::multimap<std::string, std::shared_ptr<Stream>> open;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::chrono::milliseconds keep_alive_;
};

}  // namespace ombrix::servicekit
