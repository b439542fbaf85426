#include "secret_keychain.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

namespace ombrix::platform {
namespace {

SecretSchema make_schema(const std::string& name) {
  SecretSchema schema{};
  schema.name = name.c_str();
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

// Attribute table for one item; the strings must outlive the call that uses the table.
struct Attributes {
  std::string service;
  std::string account;
  GHashTable* table;

  Attributes(std::string_view s, std::string_view a) : service(s), account(a) {
    table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), service.data());
    g_hash_table_insert(table, const_cast<char*>("account"), account.data());
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

Error take_error(GError* error, const char* what) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : what;
  if (error != nullptr) g_error_free(error);
  return Error{std::move(text)};
}

}  // namespace

SecretKeychain::SecretKeychain(std::string schema_name) : schema_name_(std::move(schema_name)) {}

Result<std::optional<std::string>> SecretKeychain::get(std::string_view service, std::string_view account) {
  SecretSchema schema = make_schema(schema_name_);
  Attributes attrs(service, account);
  GError* error = nullptr;
  gchar* secret = secret_password_lookupv_sync(&schema, attrs.table, nullptr, &error);
  if (error != nullptr) return take_error(error, "lookup failed");
  if (secret == nullptr) return std::optional<std::string>{};
  std::string value(secret);
  secret_password_free(secret);
  if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
    return Error{"stored text is not valid UTF-8"};
  }
  return std::optional<std::string>{std::move(value)};
}

Status SecretKeychain::set(std::string_view service, std::string_view account, std::string_view value) {
  SecretSchema schema = make_schema(schema_name_);
  Attributes attrs(service, account);
  std::string label = fmt::format("{} {}", service, account);
  std::string text(value);
  GError* error = nullptr;
  gboolean ok = secret_password_storev_sync(&schema, attrs.table, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                            text.c_str(), nullptr, &error);
  if (!ok) return take_error(error, "store failed");
  return {};
}

Status SecretKeychain::remove(std::string_view service, std::string_view account) {
  SecretSchema schema = make_schema(schema_name_);
  Attributes attrs(service, account);
  GError* error = nullptr;
  // Returns false without an error when nothing matched, which counts as success.
  secret_password_clearv_sync(&schema, attrs.table, nullptr, &error);
  if (error != nullptr) return take_error(error, "delete failed");
  return {};
}

}  // namespace ombrix::platform
