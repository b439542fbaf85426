#include "pushmap.hpp"

#include "jsonrec.hpp"

namespace ombrix::pushmap {

Result<OutboxItem> OutboxItem::decode(const nlohmann::json& v) {
  if (auto s = jsonrec::require_object(v); !s) return Error{s.error()};
  OutboxItem item;
  auto id = jsonrec::required_i64(v, "id");
  if (!id) return Error{id.error()};
  item.id = id.value();
  for (auto [key, field] : {std::pair{"title", &item.title}, std::pair{"body", &item.body},
                            std::pair{"url", &item.url}, std::pair{"tag", &item.tag}}) {
    auto text = jsonrec::optional_string(v, key);
    if (!text) return Error{text.error()};
    *field = std::move(text.value());
  }
  return item;
}

Result<PollResp> PollResp::decode(const nlohmann::json& v) {
  if (auto s = jsonrec::require_object(v); !s) return Error{s.error()};
  PollResp resp;
  auto enabled = jsonrec::required_bool(v, "enabled");
  if (!enabled) return Error{enabled.error()};
  resp.enabled = enabled.value();
  auto items = v.find("items");
  if (items != v.end() && !items->is_null()) {
    if (!items->is_array()) return Error{"field `items` is not an array"};
    for (const auto& entry : *items) {
      auto item = OutboxItem::decode(entry);
      if (!item) return Error{"items: " + item.error()};
      resp.items.push_back(std::move(item.value()));
    }
  }
  auto cursor = jsonrec::optional_i64(v, "cursor", 0);
  if (!cursor) return Error{cursor.error()};
  resp.cursor = cursor.value();
  return resp;
}

}  // namespace ombrix::pushmap
