#pragma once

#include "result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace ombrix::pushmap {

// One notification of the service's feed.
struct OutboxItem {
  std::int64_t id = 0;  // orders the feed
  std::string title;
  std::string body;
  std::string url;  // read and not used
  std::string tag;  // read and not used
  static Result<OutboxItem> decode(const nlohmann::json& value);
};

// Reply of GET /api/v1/me/desktop/notifications.
struct PollResp {
  bool enabled = false;  // false: notifications are off for this device
  std::vector<OutboxItem> items;
  std::int64_t cursor = 0;  // read and not used
  static Result<PollResp> decode(const nlohmann::json& value);
};

}  // namespace ombrix::pushmap
