// The record's line form: writing and reading one record, the upload body and the service's reply.
// No threads and no locks of its own: every function works on its arguments alone.

#include "msg_outbox.hpp"
#include "msg_outbox_internal.hpp"

#include "text.hpp"

#include <array>
#include <cstring>
#include <charconv>
#include <limits>
#include <optional>
#include <stdexcept>

namespace ombrix::msg_outbox {

namespace {

// The twelve keys in written order.
constexpr std::array<std::string_view, 12> kKeys = {"source",  "kind",    "thread_id",   "sender_id",
                                                    "sender_name", "msg_id", "ts",      "preview",
                                                    "content", "thread_name", "msg_type", "is_self"};

// The i-th string field (0-10), const or not as the record is.
template <typename M>
auto string_field(M& m, std::size_t i) -> decltype(&m.source) {
  switch (i) {
    case 0: return &m.source;
    case 1: return &m.kind;
    case 2: return &m.thread_id;
    case 3: return &m.sender_id;
    case 4: return &m.sender_name;
    case 5: return &m.msg_id;
    case 6: return &m.ts;
    case 7: return &m.preview;
    case 8: return &m.content;
    case 9: return &m.thread_name;
    case 10: return &m.msg_type;
    default: return nullptr;
  }
}

}  // namespace

// ---- the record ----

nlohmann::ordered_json OutboxMessage::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < 11; ++i) j[std::string(kKeys[i])] = *string_field(*this, i);
  j["is_self"] = is_self;
  return j;
}

// Standard JSON string escaping as nlohmann's compact dump writes it: quotation mark, backslash
// and control characters escaped, everything else (DEL and non-ASCII included) as UTF-8.
void put_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t at = 0; at < s.size(); ++at) {
    // Bytes that need no escape go in as one run.
    std::size_t run = at;
    while (run < s.size()) {
      const auto b = static_cast<unsigned char>(s[run]);
      if (b < 0x20 || b == '"' || b == '\\') break;
      ++run;
    }
    out.append(s.data() + at, run - at);
    at = run;
    if (at == s.size()) break;
    const auto c = static_cast<unsigned char>(s[at]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out += '"';
}

// The written line, or nothing when a field is not valid UTF-8.
std::optional<std::string> write_line(const OutboxMessage& m) {
  std::size_t size = 200;
  for (std::size_t i = 0; i < 11; ++i) {
    const std::string& v = *string_field(m, i);
    if (!text::is_valid_utf8(v)) return std::nullopt;
    size += v.size();
  }
  std::string out;
  out.reserve(size);
  out += '{';
  for (std::size_t i = 0; i < 11; ++i) {
    out += '"';
    out += kKeys[i];
    out += "\":";
    put_string(out, *string_field(m, i));
    out += ',';
  }
  out += m.is_self ? "\"is_self\":true}\n" : "\"is_self\":false}\n";
  return out;
}

namespace {

// Reads one line in the read form straight into a record, without building a document.
class RecordReader {
 public:
  using json = nlohmann::json;
  explicit RecordReader(OutboxMessage& out) : out_(out) {}

  bool complete() const { return top_ != Top::none && (seen_ == kAll || (top_ == Top::array && index_ == 12)); }

  bool null() { return scalar(Kind::other); }
  bool boolean(bool v) {
    if (!at_value()) return true;
    if (slot() != 11) return fail();
    out_.is_self = v;
    return done_value();
  }
  bool number_integer(json::number_integer_t) { return scalar(Kind::other); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(Kind::other); }
  bool number_float(json::number_float_t, const std::string&) { return scalar(Kind::other); }
  bool binary(json::binary_t&) { return scalar(Kind::other); }
  bool string(std::string& v) {
    if (!at_value()) return true;
    const int i = slot();
    if (i < 0) return done_value();  // an ignored key
    if (i >= 11) return fail();
    *string_field(out_, static_cast<std::size_t>(i)) = std::move(v);
    return done_value();
  }
  bool start_object(std::size_t) { return open(Top::object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Top::array); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (depth_ != 1) return true;
    key_ = -1;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (k == kKeys[i]) key_ = static_cast<int>(i);
    }
    if (key_ >= 0) {
      if (seen_ & (1u << key_)) return fail();
    } else {
      for (const auto& u : unknown_) {
        if (u == k) return fail();
      }
      unknown_.push_back(k);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return fail(); }

 private:
  enum class Top { none, object, array };
  enum class Kind { other };
  static constexpr unsigned kAll = (1u << 12) - 1;

  bool at_value() const { return depth_ == 1; }
  // The field the value at depth 1 goes to: 0-11, or -1 for a key that is ignored.
  int slot() const { return top_ == Top::object ? key_ : static_cast<int>(index_); }
  bool scalar(Kind) {
    if (depth_ == 0) return fail();  // a bare scalar is no record
    if (!at_value()) return true;
    if (slot() < 0) return done_value();
    return fail();
  }
  bool nested_value() {
    if (!at_value()) return true;
    if (slot() < 0) {
      nested_ignored_ = true;
      return true;
    }
    return fail();
  }
  bool done_value() {
    if (top_ == Top::object) {
      if (key_ >= 0) seen_ |= 1u << key_;
    } else {
      if (++index_ > 12) return fail();
    }
    return true;
  }
  // An object or array begins: the record itself at the top, else a value inside it.
  bool open(Top top) {
    if (depth_ == 0) top_ = top;
    else if (!nested_value()) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1 && nested_ignored_) {
      nested_ignored_ = false;
      return done_value();
    }
    return true;
  }
  bool fail() {
    failed_ = true;
    return false;
  }

  OutboxMessage& out_;
  Top top_ = Top::none;
  int depth_ = 0;
  int key_ = -1;
  unsigned seen_ = 0;
  std::size_t index_ = 0;
  bool nested_ignored_ = false;
  bool failed_ = false;
  std::vector<std::string> unknown_;
};

}  // namespace

std::string OutboxMessage::to_line() const {
  auto line = write_line(*this);
  if (!line) throw std::invalid_argument("outbox record is not valid UTF-8");
  return std::move(*line);
}

namespace {

// Reads one JSON string at `at` (its opening quotation mark) into `out` (checked only, when it
// is null) and moves `at` past it. False for anything this short reader does not take on (a
// surrogate escape, a raw control character): the full reader then decides.
bool quick_string(std::string_view line, std::size_t& at, std::string* out) {
  if (at >= line.size() || line[at] != '"') return false;
  ++at;
  std::string discard;
  if (out != nullptr) out->clear();
  else out = &discard;
  for (;;) {
    std::size_t run = at;
    while (run < line.size()) {
      const auto c = static_cast<unsigned char>(line[run]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++run;
    }
    if (out != &discard) out->append(line.data() + at, run - at);
    at = run;
    if (at >= line.size()) return false;
    const char c = line[at];
    if (c == '"') {
      ++at;
      return true;
    }
    if (c != '\\' || at + 1 >= line.size()) return false;
    const char e = line[at + 1];
    at += 2;
    switch (e) {
      case '"': *out += '"'; break;
      case '\\': *out += '\\'; break;
      case '/': *out += '/'; break;
      case 'b': *out += '\b'; break;
      case 'f': *out += '\f'; break;
      case 'n': *out += '\n'; break;
      case 'r': *out += '\r'; break;
      case 't': *out += '\t'; break;
      case 'u': {
        if (at + 4 > line.size()) return false;
        unsigned cp = 0;
        for (std::size_t k = 0; k < 4; ++k) {
          const char h = line[at + k];
          cp <<= 4;
          if (h >= '0' && h <= '9') cp |= static_cast<unsigned>(h - '0');
          else if (h >= 'a' && h <= 'f') cp |= static_cast<unsigned>(h - 'a' + 10);
          else if (h >= 'A' && h <= 'F') cp |= static_cast<unsigned>(h - 'A' + 10);
          else return false;
        }
        at += 4;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        if (cp < 0x80) {
          *out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          *out += static_cast<char>(0xC0 | (cp >> 6));
          *out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          *out += static_cast<char>(0xE0 | (cp >> 12));
          *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          *out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        break;
      }
      default: return false;
    }
  }
}

// Reads a line in exactly the form write_line gives (the twelve keys in order, compact, nothing
// after the object). Lines of that form are nearly all a file holds, and building a record
// through the general reader costs several times more; every other line is left to it.
// `utf8_known`: the caller has found the line to be valid UTF-8.
// `fields` receives the eleven string fields in table order (a null one is only checked), and
// `is_self` the last one.
bool quick_fields(std::string_view line, const std::array<std::string*, 11>& fields, bool& is_self, bool utf8_known) {
  if (line.empty() || line.front() != '{' || line.back() != '}') return false;
  if (!utf8_known && !text::is_valid_utf8(line)) return false;
  std::size_t at = 1;
  auto expect = [&](std::string_view s) {
    if (line.substr(at, s.size()) != s) return false;
    at += s.size();
    return true;
  };
  for (std::size_t i = 0; i < 11; ++i) {
    if (i > 0 && !expect(",")) return false;
    if (!expect("\"") || !expect(kKeys[i]) || !expect("\":")) return false;
    if (!quick_string(line, at, fields[i])) return false;
  }
  if (!expect(",\"is_self\":")) return false;
  if (expect("true")) is_self = true;
  else if (expect("false")) is_self = false;
  else return false;
  return at + 1 == line.size();
}

bool quick_read(std::string_view line, OutboxMessage& m, bool utf8_known = false) {
  std::array<std::string*, 11> fields{};
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = string_field(m, i);
  return quick_fields(line, fields, m.is_self, utf8_known);
}
}  // namespace

// quick_read for the matching keys only: the same lines pass, the other fields are only checked.
bool quick_keys(std::string_view line, RecordKeys& keys, bool utf8_known) {
  std::array<std::string*, 11> fields{};
  fields[0] = &keys.source;
  fields[2] = &keys.thread_id;
  fields[5] = &keys.msg_id;
  bool is_self = false;
  return quick_fields(line, fields, is_self, utf8_known);
}

std::optional<OutboxMessage> OutboxMessage::from_line(std::string_view line) {
  OutboxMessage m;
  if (quick_read(line, m)) return m;
  m = OutboxMessage{};
  RecordReader reader(m);
  if (!nlohmann::json::sax_parse(line.begin(), line.end(), &reader, nlohmann::json::input_format_t::json, true)) {
    return std::nullopt;
  }
  if (!reader.complete()) return std::nullopt;
  return m;
}

std::optional<ItemVerdict> ItemVerdict::read(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  auto id = element.find("msg_id");
  if (id == element.end() || !id->is_string()) return std::nullopt;
  ItemVerdict v;
  v.msg_id = id->get<std::string>();
  if (auto s = element.find("status"); s != element.end() && s->is_string()) {
    const auto& status = s->get_ref<const std::string&>();
    if (status == "stored") v.status = VerdictStatus::stored;
    else if (status == "duplicate") v.status = VerdictStatus::duplicate;
    else if (status == "rejected") v.status = VerdictStatus::rejected;
  }
  // Whole non-negative numbers only: the reader keeps 3 as an unsigned number and 3.0 or 3e0 as
  // a floating one.
  if (auto i = element.find("index"); i != element.end() && i->is_number_unsigned()) v.index = i->get<std::uint64_t>();
  auto trimmed = [&](const char* key) -> std::optional<std::string> {
    auto it = element.find(key);
    if (it == element.end() || !it->is_string()) return std::nullopt;
    std::string t(text::trim(text::lossy_utf8(it->get_ref<const std::string&>())));
    if (t.empty()) return std::nullopt;
    return t;
  };
  v.source = trimmed("source");
  v.thread_id = trimmed("thread_id");
  if (auto r = element.find("reason"); r != element.end() && r->is_string()) v.reason = r->get<std::string>();
  return v;
}

namespace {

// Field numbers (as string_field counts them, 11 = is_self) in the byte order of their keys.
constexpr std::array<std::size_t, 12> kKeysInByteOrder = {8, 11, 1, 5, 10, 7, 3, 4, 0, 2, 9, 6};

// The body as the library writes it, put together directly; nothing when a field is not UTF-8
// (the library then writes it with its own replacement of the bad bytes).
std::optional<std::string> quick_body(const std::string& device_id, const std::vector<OutboxMessage>& batch) {
  std::size_t size = 64 + device_id.size();
  for (const auto& r : batch) {
    size += 200;
    for (std::size_t i = 0; i < 11; ++i) {
      const std::string& v = *string_field(r, i);
      if (!text::is_valid_utf8(v)) return std::nullopt;
      size += v.size();
    }
  }
  if (!text::is_valid_utf8(device_id)) return std::nullopt;
  std::string out;
  out.reserve(size);
  out += "{\"device_id\":";
  put_string(out, device_id);
  out += ",\"messages\":[";
  for (std::size_t n = 0; n < batch.size(); ++n) {
    if (n > 0) out += ',';
    char sep = '{';
    for (std::size_t i : kKeysInByteOrder) {
      out += sep;
      sep = ',';
      out += '"';
      out += kKeys[i];
      out += "\":";
      if (i == 11) {
        out += batch[n].is_self ? "true" : "false";
      } else {
        put_string(out, *string_field(batch[n], i));
      }
    }
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace

std::string batch_body(const std::string& device_id, const std::vector<OutboxMessage>& batch) {
  if (auto quick = quick_body(device_id, batch)) return std::move(*quick);
  nlohmann::json messages = nlohmann::json::array();
  for (const auto& r : batch) messages.push_back(nlohmann::json(r.to_json()));
  nlohmann::json body = {{"device_id", device_id}, {"messages", std::move(messages)}};
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Reads a batch reply straight into verdicts, as the document read and ItemVerdict::read would
// give them (a repeated key counts with its last value), without building the document: a reply
// is read for every batch.
// One key of a reply's element as read.
struct ReplyField {
  enum class Kind { absent, string, number, other } kind = Kind::other;
  std::string text;
  std::uint64_t number = 0;
};
constexpr std::array<std::string_view, 6> kReplyFields = {"msg_id", "status", "index", "source", "thread_id", "reason"};

// The verdict of one element's keys, as ItemVerdict::read gives it; nothing without a string id.
std::optional<ItemVerdict> verdict_of(std::array<ReplyField, 6>& fields) {
  using Kind = ReplyField::Kind;
  const auto text_of = [&](std::size_t i) -> const std::string* {
    return fields[i].kind == Kind::string ? &fields[i].text : nullptr;
  };
  if (!text_of(0)) return std::nullopt;
  ItemVerdict v;
  v.msg_id = std::move(fields[0].text);
  if (const std::string* status = text_of(1)) {
    if (*status == "stored") v.status = VerdictStatus::stored;
    else if (*status == "duplicate") v.status = VerdictStatus::duplicate;
    else if (*status == "rejected") v.status = VerdictStatus::rejected;
  }
  if (fields[2].kind == Kind::number) v.index = fields[2].number;
  const auto trimmed = [&](std::size_t i) -> std::optional<std::string> {
    const std::string* t = text_of(i);
    if (!t) return std::nullopt;
    std::string s(text::trim(text::lossy_utf8(*t)));
    if (s.empty()) return std::nullopt;
    return s;
  };
  v.source = trimmed(3);
  v.thread_id = trimmed(4);
  if (text_of(5)) v.reason = std::move(fields[5].text);
  return v;
}

// Reads a reply in the plain form a service writes (one key "results" holding objects whose
// values are strings without escapes or whole numbers, blanks allowed between tokens) without
// the general reader's per-token work; false for anything else, which the general reader then
// reads. For the replies it takes it gives what the general reader gives.
bool quick_reply(std::string_view b, std::vector<ItemVerdict>& out) {
  std::size_t at = 0;
  const auto blanks = [&] {
    while (at < b.size() && (b[at] == ' ' || b[at] == '\t' || b[at] == '\n' || b[at] == '\r')) ++at;
  };
  const auto take = [&](char c) {
    blanks();
    if (at < b.size() && b[at] == c) {
      ++at;
      return true;
    }
    return false;
  };
  const auto string = [&](std::string_view& s) {
    blanks();
    if (at >= b.size() || b[at] != '"') return false;
    const std::size_t start = ++at;
    while (at < b.size() && b[at] != '"') {
      const auto c = static_cast<unsigned char>(b[at]);
      if (c == '\\' || c < 0x20) return false;
      ++at;
    }
    if (at >= b.size()) return false;
    s = b.substr(start, at - start);
    ++at;
    return text::is_valid_utf8(s);
  };
  std::string_view key;
  if (!take('{') || !string(key) || key != "results" || !take(':') || !take('[')) return false;
  out.clear();
  if (!take(']')) {
    std::array<ReplyField, 6> fields;
    for (;;) {
      if (!take('{')) return false;
      fields.fill(ReplyField{ReplyField::Kind::absent, {}, 0});
      if (!take('}')) {
        for (;;) {
          if (!string(key) || !take(':')) return false;
          int slot = -1;
          for (std::size_t i = 0; i < kReplyFields.size(); ++i) {
            if (key == kReplyFields[i]) slot = static_cast<int>(i);
          }
          blanks();
          if (at < b.size() && b[at] == '"') {
            std::string_view value;
            if (!string(value)) return false;
            if (slot >= 0) fields[static_cast<std::size_t>(slot)] = ReplyField{ReplyField::Kind::string, std::string(value), 0};
          } else {
            const std::size_t start = at;
            std::uint64_t n = 0;
            while (at < b.size() && b[at] >= '0' && b[at] <= '9') n = n * 10 + static_cast<std::uint64_t>(b[at++] - '0');
            const std::size_t digits = at - start;
            // Leading zeros, fractions, exponents and numbers that may not fit are the general
            // reader's to judge.
            if (digits == 0 || digits > 19 || (digits > 1 && b[start] == '0')) return false;
            if (at < b.size() && (b[at] == '.' || b[at] == 'e' || b[at] == 'E')) return false;
            if (slot >= 0) fields[static_cast<std::size_t>(slot)] = ReplyField{ReplyField::Kind::number, {}, n};
          }
          if (take(',')) continue;
          if (take('}')) break;
          return false;
        }
      }
      if (auto v = verdict_of(fields)) out.push_back(std::move(*v));
      if (take(',')) continue;
      if (take(']')) break;
      return false;
    }
  }
  if (!take('}')) return false;
  blanks();
  return at == b.size();
}

class ReplyReader {
 public:
  using json = nlohmann::json;

  bool null() { return value({}); }
  bool boolean(bool) { return value({}); }
  bool number_integer(json::number_integer_t) { return value({}); }
  bool number_unsigned(json::number_unsigned_t v) { return value({Field::Kind::number, {}, v}); }
  bool number_float(json::number_float_t, const std::string&) { return value({}); }
  bool binary(json::binary_t&) { return value({}); }
  bool string(std::string& v) { return value({Field::Kind::string, std::move(v), 0}); }
  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (depth_ == 1 && top_object_) {
      results_key_ = k == "results";
      if (results_key_) {
        have_results_ = true;
        results_array_ = false;
        verdicts_.clear();
      }
    } else if (in_element()) {
      slot_ = -1;
      for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (k == kFields[i]) slot_ = static_cast<int>(i);
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (const auto* p = dynamic_cast<const json::parse_error*>(&e)) {
      error_byte_ = p->byte;
    } else {
      error_id_ = e.id;
    }
    return false;
  }

  std::optional<std::size_t> error_byte_;
  std::optional<int> error_id_;
  bool well_formed() const { return top_object_ && have_results_ && results_array_; }
  std::vector<ItemVerdict>& verdicts() { return verdicts_; }

 private:
  using Field = ReplyField;
  static constexpr const std::array<std::string_view, 6>& kFields = kReplyFields;

  // Inside an element of "results", at the level of its own keys.
  bool in_element() const { return depth_ == 3 && element_open_; }
  bool results_open() const { return depth_ == 2 && top_object_ && results_key_ && results_array_; }

  // A scalar: kept when it is the value of one of an element's keys.
  bool value(Field f) {
    if (in_element() && slot_ >= 0) fields_[static_cast<std::size_t>(slot_)] = std::move(f);
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) {
      top_object_ = object;
    } else if (depth_ == 1 && top_object_ && results_key_) {
      results_array_ = !object;
    } else if (results_open()) {
      element_open_ = object;
      if (object) fields_.fill(Field{Field::Kind::absent, {}, 0});
    } else if (in_element() && slot_ >= 0) {
      fields_[static_cast<std::size_t>(slot_)] = Field{};
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 2 && element_open_) {
      element_open_ = false;
      finish();
    }
    return true;
  }
  void finish() {
    if (auto v = verdict_of(fields_)) verdicts_.push_back(std::move(*v));
  }

  int depth_ = 0;
  bool top_object_ = false;
  bool results_key_ = false;
  bool have_results_ = false;
  bool results_array_ = false;
  bool element_open_ = false;
  int slot_ = -1;
  std::array<Field, 6> fields_;
  std::vector<ItemVerdict> verdicts_;
};

}  // namespace

Result<std::vector<ItemVerdict>> read_batch_reply(std::string_view body) {
  if (std::vector<ItemVerdict> quick; quick_reply(body, quick)) return quick;
  ReplyReader reader;
  bool read = false;
  try {
    read = nlohmann::json::sax_parse(body.begin(), body.end(), &reader);
  } catch (const nlohmann::json::exception& e) {
    reader.error_id_ = e.id;
  }
  if (!read) {
    // The library's message quotes the reply: give the place only.
    if (reader.error_byte_) {
      return Error{fmt::format("không đọc được trả lời từ OmbrixPA: {}",
                               body.empty() ? std::string("empty reply") : fmt::format("invalid JSON at byte {}", *reader.error_byte_))};
    }
    // A number too large for a double, for one: a reply we cannot read, never the end of the drain.
    return Error{fmt::format("không đọc được trả lời từ OmbrixPA: JSON error {}", reader.error_id_.value_or(0))};
  }
  if (!reader.well_formed()) return Error{"máy chủ OmbrixPA trả lời không đúng định dạng — sẽ thử lại"};
  return std::move(reader.verdicts());
}

}  // namespace ombrix::msg_outbox
