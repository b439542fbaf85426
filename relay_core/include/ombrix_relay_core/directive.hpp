#pragma once

// Signed directives: the record, the text the service signs, verification against the built-in
// Ed25519 key, and the replay cache. Callers pass the current time in.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "ombrix_relay_core/json_scan.hpp"
#include "result.hpp"

namespace ombrix_relay_core {

// Why a directive was refused; message() is the whole text sent to the service.
enum class VerifyError {
  MissingField,
  BadTimestamps,
  BadSignature,
  Expired,
  NotYetValid,
  AudienceMismatch,
  InvalidKey,
};

std::string_view message(VerifyError error);

// Either a value or a VerifyError.
template <typename T>
class [[nodiscard]] Checked {
 public:
  Checked(T value) : v_(std::move(value)) {}
  Checked(VerifyError error) : v_(error) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T* operator->() const { return &value(); }
  const T& operator*() const& { return value(); }
  VerifyError error() const { return std::get<1>(v_); }

 private:
  std::variant<T, VerifyError> v_;
};

template <>
class [[nodiscard]] Checked<void> {
 public:
  Checked() = default;
  Checked(VerifyError error) : error_(error), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  VerifyError error() const { return error_; }

 private:
  VerifyError error_ = VerifyError::MissingField;
  bool failed_ = false;
};

// An Ed25519 public key known to encode a valid curve point.
struct PublicKey {
  std::array<unsigned char, 32> bytes{};
};

// One signed call of a local tool.
struct SignedDirective {
  std::string skill_slug;
  std::string version_hash;
  std::string audience;
  std::string nonce;
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
  std::string args = "null";  // the exact source text of the arguments value
  std::string sig;            // Base64 of the 64-byte signature

  // Reads a directive from a whole JSON text (an object, or an array of the eight values in
  // order). Unknown keys are skipped; a repeated or missing key is an error.
  static ombrix::Result<SignedDirective> parse(std::string_view text);
  // The same, from a value already scanned out of a larger text (such as a call frame).
  static ombrix::Result<SignedDirective> from_value(const json_scan::Value& value);

  // The JSON object form, keys in declaration order, "args" spliced in as its raw text.
  std::string to_json() const;

  // The bytes the signature covers.
  std::string signing_bytes() const;

  // Checks, in order: the text fields, the timestamps, the signature, the audience (skipped when
  // `expected_audience` is empty), expiry and the not-before time with `skew`.
  Checked<void> verify(const PublicKey& key, std::int64_t now, std::int64_t skew,
                       std::string_view expected_audience) const;
};

// Decodes a key written as canonical padded standard Base64 (44 characters).
Checked<PublicKey> parse_pubkey_b64(std::string_view text);

// Holds the one key directives are checked against; immutable, safe to share between threads.
class DirectiveVerifier {
 public:
  static Checked<DirectiveVerifier> from_b64(std::string_view text);

  Checked<void> verify(const SignedDirective& directive, std::int64_t now,
                       std::string_view expected_audience, std::int64_t skew) const;

  const PublicKey& key() const { return key_; }

 private:
  explicit DirectiveVerifier(PublicKey key) : key_(key) {}
  PublicKey key_;
};

// Nonces seen recently. Not thread-safe: the relay uses it from one thread.
class NonceCache {
 public:
  static constexpr std::int64_t default_ttl = 150;

  // A time-to-live of zero or less becomes default_ttl.
  explicit NonceCache(std::int64_t ttl_seconds);

  // True when `nonce` was recorded and has not expired (a replay; nothing changes). Otherwise
  // sweeps expired entries, records the nonce until now + ttl and returns false.
  [[nodiscard]] bool mark_seen(std::string_view nonce, std::int64_t now);
  // The same, but the nonce is kept at least until `keep_until` (exclusive): a directive that
  // stays valid longer than the time-to-live must not run again once its entry is swept.
  [[nodiscard]] bool mark_seen(std::string_view nonce, std::int64_t now, std::int64_t keep_until);

  std::int64_t ttl() const { return ttl_; }
  std::size_t size() const { return seen_.size(); }

 private:
  std::int64_t ttl_;
  std::unordered_map<std::string, std::int64_t> seen_;
};

// Decodes canonical padded standard Base64: padding present and exact, no whitespace, unused
// trailing bits zero. Returns false, leaving `out` unspecified, on any fault.
bool decode_base64_canonical(std::string_view text, std::string& out);

}  // namespace ombrix_relay_core
