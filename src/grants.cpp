#include "grants.hpp"

#include "keychain.hpp"
#include "log.hpp"
#include "ombrix/build_settings.hpp"
#include "text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace ombrix::grants {
namespace {

namespace capability = ombrix_relay_core::capability;
using json = nlohmann::json;

std::mutex& store_lock() {
  static auto* m = new std::mutex;
  return *m;
}

std::function<std::int64_t()>& clock_override() {
  static auto* c = new std::function<std::int64_t()>;
  return *c;
}

std::int64_t now_seconds() {
  if (auto& c = clock_override()) return c();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<std::int64_t>(0, secs.count());
}

std::optional<std::string> optional_string(const json& grant, const char* key) {
  auto it = grant.find(key);
  if (it == grant.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error(fmt::format("invalid type for `{}`, expected a string", key));
  return it->get<std::string>();
}

std::int64_t integer(const json& value, const char* key) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  throw std::runtime_error(fmt::format("invalid value for `{}`, expected i64", key));
}

StoredGrant grant_from(const json& j) {
  if (!j.is_object()) throw std::runtime_error("invalid type: expected struct StoredGrant");
  StoredGrant g;
  auto tool = j.find("tool");
  if (tool == j.end()) throw std::runtime_error("missing field `tool`");
  if (!tool->is_string()) throw std::runtime_error("invalid type for `tool`, expected a string");
  g.tool = tool->get<std::string>();
  auto level = j.find("max_sensitivity");
  if (level == j.end()) throw std::runtime_error("missing field `max_sensitivity`");
  g.max_sensitivity = level->get<Sensitivity>();
  g.root = optional_string(j, "root");
  g.command = optional_string(j, "command");
  if (auto label = j.find("label"); label != j.end()) {
    if (!label->is_string()) throw std::runtime_error("invalid type for `label`, expected a string");
    g.label = label->get<std::string>();
  }
  if (auto created = j.find("created_at"); created != j.end()) g.created_at = integer(*created, "created_at");
  if (auto expires = j.find("expires_at"); expires != j.end() && !expires->is_null())
    g.expires_at = integer(*expires, "expires_at");
  return g;
}

// A grant's root counts only when it is safe; its folder test is on path text alone.
bool covers(const StoredGrant& g, std::string_view tool, const std::optional<std::string>& target,
            Sensitivity sensitivity, const std::optional<std::string>& command) {
  if (g.tool != "*" && g.tool != tool) return false;
  if (sensitivity > g.max_sensitivity) return false;
  const bool plain = sensitivity != Sensitivity::Execute && !g.command;
  auto command_rule = [&] { return command && g.command && text::trim(*command) == text::trim(*g.command); };
  auto folder_rule = [&] { return target && capability::path_within(*target, *g.root); };
  if (!g.root) return plain || command_rule();
  if (!root_is_safe(*g.root)) return false;
  if (plain) return folder_rule();
  return command_rule() && folder_rule();
}

// The list as last read from the keychain (expired grants included: expiry is judged at each
// use), kept with the keychain it came from and that keychain's change count taken before the
// read. It serves decisions only while the count has not moved. Guarded by store_lock().
struct Kept {
  std::shared_ptr<platform::Keychain> chain;
  std::uint64_t changes = 0;
  std::vector<StoredGrant> list;
};
std::optional<Kept>& kept() {
  static auto* k = new std::optional<Kept>;
  return *k;
}

std::vector<StoredGrant> live_only(std::vector<StoredGrant> list) {
  const std::int64_t now = now_seconds();
  std::erase_if(list, [now](const StoredGrant& g) { return g.expires_at && *g.expires_at < now; });
  return list;
}

// The stored list: the kept one while the keychain reports no change since it was read (never
// for `fresh`, which a change takes before it writes), else read from the keychain now. Nothing
// when the read fails: nothing is kept then, so the next use reads again.
const std::vector<StoredGrant>* read_locked(bool fresh = false) {
  auto chain = platform::keychain();
  // Taken before the read: a change made while reading moves it, and the next use reads again.
  const auto changes = chain->change_count();
  if (!fresh && changes && kept() && kept()->chain == chain && kept()->changes == *changes) return &kept()->list;
  kept().reset();
  auto read = chain->get(build::keychain_service, kKeychainItem);
  if (!read) {
    log("grants", "keyring get: {}", read.error());
    return nullptr;
  }
  std::vector<StoredGrant> list;
  if (*read) {
    auto parsed = parse(**read);
    if (parsed) {
      list = std::move(parsed.value());
    } else {
      // The text was read; it is unusable, and the next change replaces it.
      log("grants", "corrupt store, ignoring: {}", parsed.error());
    }
  }
  kept() = Kept{std::move(chain), changes.value_or(0), std::move(list)};
  return &kept()->list;
}

std::vector<StoredGrant> load_locked() {
  const auto* list = read_locked();
  return list ? live_only(*list) : std::vector<StoredGrant>{};
}

// Writes the list through. Nothing is kept: the write moves the keychain's change count, and the
// next decision reads what the keychain holds.
void save_locked(const std::vector<StoredGrant>& list) {
  kept().reset();
  std::string text;
  try {
    text = serialize(list);
  } catch (const std::exception& e) {
    log("grants", "serialize: {}", e.what());
    return;
  }
  auto written = platform::keychain()->set(build::keychain_service, kKeychainItem, text);
  if (!written) log("grants", "keyring set: {}", written.error());
}

}  // namespace

std::string serialize(const std::vector<StoredGrant>& list) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& g : list) {
    nlohmann::ordered_json o;
    o["tool"] = g.tool;
    o["root"] = g.root ? nlohmann::ordered_json(*g.root) : nlohmann::ordered_json(nullptr);
    o["max_sensitivity"] = std::string(capability::to_string(g.max_sensitivity));
    o["command"] = g.command ? nlohmann::ordered_json(*g.command) : nlohmann::ordered_json(nullptr);
    o["label"] = g.label;
    o["created_at"] = g.created_at;
    o["expires_at"] = g.expires_at ? nlohmann::ordered_json(*g.expires_at) : nlohmann::ordered_json(nullptr);
    array.push_back(std::move(o));
  }
  return array.dump();
}

Result<std::vector<StoredGrant>> parse(std::string_view text) {
  try {
    // A key twice in one object is an error, not "last one wins".
    std::vector<std::set<std::string>> keys;
    std::string duplicate;
    json value = json::parse(text, [&](int, json::parse_event_t event, json& parsed) {
      switch (event) {
        case json::parse_event_t::object_start:
          keys.emplace_back();
          break;
        case json::parse_event_t::object_end:
          keys.pop_back();
          break;
        case json::parse_event_t::key:
          if (!keys.back().insert(parsed.get<std::string>()).second && duplicate.empty())
            duplicate = parsed.get<std::string>();
          break;
        default:
          break;
      }
      return true;
    });
    if (!duplicate.empty()) return Error{fmt::format("duplicate field `{}`", duplicate)};
    if (!value.is_array()) return Error{"invalid type: expected a sequence of grants"};
    std::vector<StoredGrant> list;
    for (const auto& item : value) list.push_back(grant_from(item));
    return list;
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
}

std::vector<StoredGrant> load() {
  std::lock_guard lock(store_lock());
  return load_locked();
}

void save(const std::vector<StoredGrant>& list) {
  std::lock_guard lock(store_lock());
  save_locked(list);
}

bool is_granted(std::string_view tool, const std::optional<std::string>& target, Sensitivity sensitivity,
                const std::optional<std::string>& command) {
  std::lock_guard lock(store_lock());
  const auto* list = read_locked();
  if (list == nullptr) return false;
  const std::int64_t now = now_seconds();
  return std::any_of(list->begin(), list->end(), [&](const StoredGrant& g) {
    return (!g.expires_at || *g.expires_at >= now) && covers(g, tool, target, sensitivity, command);
  });
}

void remember(const StoredGrant& grant) {
  std::lock_guard lock(store_lock());
  // Read afresh, so that a grant removed outside is not written back; a list that could not be
  // read is never written back either: it would drop every stored grant.
  const auto* read = read_locked(true);
  if (read == nullptr) {
    log("grants", "grant not remembered: the stored list could not be read");
    return;
  }
  auto list = live_only(*read);
  auto same = std::find_if(list.begin(), list.end(), [&](const StoredGrant& g) {
    return g.tool == grant.tool && g.root == grant.root && g.command == grant.command;
  });
  if (same != list.end()) {
    same->max_sensitivity = std::max(same->max_sensitivity, grant.max_sensitivity);
    same->label = grant.label;
    same->created_at = grant.created_at;
    same->expires_at = grant.expires_at;
  } else {
    list.push_back(grant);
  }
  save_locked(list);
}

void forget_under(std::string_view folder) {
  std::lock_guard lock(store_lock());
  const auto* read = read_locked(true);
  if (read == nullptr) {
    log("grants", "grants not forgotten: the stored list could not be read");
    return;
  }
  auto list = live_only(*read);
  std::erase_if(list, [&](const StoredGrant& g) { return g.root && capability::path_within(*g.root, folder); });
  save_locked(list);
}

bool root_is_safe(std::string_view path) {
  // Only a plain path counts: an empty, "." or ".." component could make the folder another one
  // than its text shows (up to the root itself).
  if (path.starts_with('/')) path.remove_prefix(1);
  int normal = 0;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    auto piece = path.substr(i, slash - i);
    if (piece.empty() || piece == "." || piece == "..") return false;
    ++normal;
    i = slash + 1;
  }
  return normal >= 2;
}

bool computeruse_session_valid(std::int64_t now) {
  const auto list = load();
  return std::any_of(list.begin(), list.end(), [&](const StoredGrant& g) {
    return g.tool == "computer_use" && (!g.expires_at || now <= *g.expires_at);
  });
}

void override_clock_for_tests(std::function<std::int64_t()> clock) { clock_override() = std::move(clock); }

void reread_for_tests() {
  std::lock_guard lock(store_lock());
  kept().reset();
}

}  // namespace ombrix::grants
