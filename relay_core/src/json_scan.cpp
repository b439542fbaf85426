#include "ombrix_relay_core/json_scan.hpp"

#include <charconv>
#include <string>

#include "text.hpp"

namespace ombrix_relay_core::json_scan {
namespace {

using ombrix::Error;
using ombrix::Result;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Walks one text. Every scan_* member either advances past a well-formed piece and returns an
// empty string, or returns the reason it stopped (the position then marks the fault).
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }

  void skip_ws() {
    while (!at_end() && is_ws(s_[pos_])) ++pos_;
  }

  bool eat(char c) {
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }

  Error fail(std::string_view what) const {
    return Error{"invalid JSON at byte " + std::to_string(pos_) + ": " + std::string(what)};
  }

  // Scans one value at the current position (no leading whitespace).
  Result<Value> value(int depth) {
    if (at_end()) return fail("expected a value");
    const size_t start = pos_;
    Kind kind;
    std::string problem;
    switch (s_[pos_]) {
      case '{':
        kind = Kind::Object;
        problem = scan_object(depth);
        break;
      case '[':
        kind = Kind::Array;
        problem = scan_array(depth);
        break;
      case '"':
        kind = Kind::String;
        problem = scan_string(nullptr);
        break;
      case 't':
        kind = Kind::True;
        problem = scan_literal("true");
        break;
      case 'f':
        kind = Kind::False;
        problem = scan_literal("false");
        break;
      case 'n':
        kind = Kind::Null;
        problem = scan_literal("null");
        break;
      default:
        if (s_[pos_] == '-' || is_digit(s_[pos_])) {
          kind = Kind::Number;
          problem = scan_number();
        } else {
          return fail("expected a value");
        }
    }
    if (!problem.empty()) return fail(problem);
    return Value{kind, s_.substr(start, pos_ - start)};
  }

  // Scans a string at the current position; decodes it into `out` unless that is null.
  std::string scan_string(std::string* out) {
    if (!eat('"')) return "expected a string";
    while (true) {
      if (at_end()) return "unterminated string";
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (static_cast<unsigned char>(c) < 0x20) return "control character in string";
      if (c != '\\') {
        // Copy the run of plain bytes at once.
        size_t end = pos_ + 1;
        while (end < s_.size() && s_[end] != '"' && s_[end] != '\\' &&
               static_cast<unsigned char>(s_[end]) >= 0x20)
          ++end;
        if (out) out->append(s_.data() + pos_, end - pos_);
        pos_ = end;
        continue;
      }
      ++pos_;
      if (at_end()) return "unterminated string";
      const char e = s_[pos_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          char32_t cp;
          if (auto p = hex4(cp); !p.empty()) return p;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return "unpaired surrogate escape";
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t low;
            if (!eat('\\') || !eat('u')) return "unpaired surrogate escape";
            if (auto p = hex4(low); !p.empty()) return p;
            if (low < 0xDC00 || low > 0xDFFF) return "unpaired surrogate escape";
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out) append_utf8(*out, cp);
          continue;
        }
        default:
          --pos_;
          return "invalid escape";
      }
      if (out) *out += plain;
    }
  }

 private:
  std::string hex4(char32_t& cp) {
    if (s_.size() - pos_ < 4) return "invalid \\u escape";
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(s_[pos_]);
      if (h < 0) return "invalid \\u escape";
      cp = cp * 16 + static_cast<char32_t>(h);
      ++pos_;
    }
    return {};
  }

  std::string scan_literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return "expected a value";
    pos_ += word.size();
    return {};
  }

  std::string scan_number() {
    eat('-');
    if (eat('0')) {
      // no further integer digits after a leading zero
    } else if (!at_end() && is_digit(peek())) {
      while (!at_end() && is_digit(peek())) ++pos_;
    } else {
      return "invalid number";
    }
    if (eat('.')) {
      if (at_end() || !is_digit(peek())) return "invalid number";
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (at_end() || !is_digit(peek())) return "invalid number";
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    return {};
  }

  std::string scan_array(int depth) {
    if (depth >= max_depth) return "nested too deeply";
    eat('[');
    skip_ws();
    if (eat(']')) return {};
    while (true) {
      skip_ws();
      auto v = value(depth + 1);
      if (!v) return strip(v.error());
      skip_ws();
      if (eat(']')) return {};
      if (!eat(',')) return "expected ',' or ']'";
    }
  }

  std::string scan_object(int depth) {
    if (depth >= max_depth) return "nested too deeply";
    eat('{');
    skip_ws();
    if (eat('}')) return {};
    while (true) {
      skip_ws();
      if (peek() != '"' || at_end()) return "expected a key";
      if (auto p = scan_string(nullptr); !p.empty()) return p;
      skip_ws();
      if (!eat(':')) return "expected ':'";
      skip_ws();
      auto v = value(depth + 1);
      if (!v) return strip(v.error());
      skip_ws();
      if (eat('}')) return {};
      if (!eat(',')) return "expected ',' or '}'";
    }
  }

  // A nested failure already carries the position; keep only its reason so the outer
  // value reports it once, at the position where scanning stopped.
  static std::string strip(const std::string& message) {
    auto colon = message.find(": ");
    return colon == std::string::npos ? message : message.substr(colon + 2);
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::False:
    case Kind::True: return "a boolean";
    case Kind::Number: return "a number";
    case Kind::String: return "a string";
    case Kind::Array: return "an array";
    case Kind::Object: return "an object";
  }
  return "a value";
}

Result<Value> parse(std::string_view text) {
  if (!ombrix::text::is_valid_utf8(text)) return Error{"invalid JSON: not valid UTF-8"};
  Scanner sc(text);
  sc.skip_ws();
  auto v = sc.value(0);
  if (!v) return v;
  sc.skip_ws();
  if (!sc.at_end()) return sc.fail("trailing characters");
  return v;
}

// members() and elements() walk a Value that parse() already checked, so the only failure left
// is being handed a value of the wrong kind (or one not made by this scanner).
Result<std::vector<Member>> members(const Value& object) {
  if (object.kind != Kind::Object) return Error{"expected an object"};
  std::vector<Member> out;
  Scanner sc(object.raw);
  if (!sc.eat('{')) return Error{"expected an object"};
  sc.skip_ws();
  if (sc.eat('}')) return out;
  while (true) {
    sc.skip_ws();
    Member m;
    if (auto p = sc.scan_string(&m.key); !p.empty()) return sc.fail(p);
    sc.skip_ws();
    if (!sc.eat(':')) return sc.fail("expected ':'");
    sc.skip_ws();
    auto v = sc.value(1);
    if (!v) return Error{v.error()};
    m.value = *v;
    out.push_back(std::move(m));
    sc.skip_ws();
    if (sc.eat('}')) return out;
    if (!sc.eat(',')) return sc.fail("expected ',' or '}'");
  }
}

Result<std::vector<Value>> elements(const Value& array) {
  if (array.kind != Kind::Array) return Error{"expected an array"};
  std::vector<Value> out;
  Scanner sc(array.raw);
  if (!sc.eat('[')) return Error{"expected an array"};
  sc.skip_ws();
  if (sc.eat(']')) return out;
  while (true) {
    sc.skip_ws();
    auto v = sc.value(1);
    if (!v) return Error{v.error()};
    out.push_back(*v);
    sc.skip_ws();
    if (sc.eat(']')) return out;
    if (!sc.eat(',')) return sc.fail("expected ',' or ']'");
  }
}

Result<std::string> string_value(const Value& string) {
  if (string.kind != Kind::String) return Error{"expected a string"};
  std::string out;
  Scanner sc(string.raw);
  if (auto p = sc.scan_string(&out); !p.empty()) return sc.fail(p);
  return out;
}

Result<std::int64_t> int64_value(const Value& number) {
  const auto& raw = number.raw;
  if (number.kind != Kind::Number || raw.find_first_of(".eE") != std::string_view::npos)
    return Error{"expected an integer"};
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), out);
  if (ec == std::errc::result_out_of_range)
    return Error{"integer out of the signed 64-bit range"};
  if (ec != std::errc() || end != raw.data() + raw.size()) return Error{"expected an integer"};
  return out;
}

}  // namespace ombrix_relay_core::json_scan
