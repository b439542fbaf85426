#include "secret_keychain.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <mutex>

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

// Every signal of the Secret Service's collections and service object: an item created, changed
// or deleted, a collection created, changed or deleted (an item's own Properties signals are not
// emitted by every keyring; its collection's ItemChanged is).
struct Watch {
  std::atomic<std::uint64_t> changes{0};
  GDBusConnection* bus = nullptr;  // never released
  bool ready = false;
};

Watch& watch() {
  static auto* w = new Watch;
  return *w;
}

GDBusMessage* on_bus_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL) {
    const char* iface = g_dbus_message_get_interface(message);
    if (iface != nullptr && (std::strcmp(iface, "org.freedesktop.Secret.Collection") == 0 ||
                             std::strcmp(iface, "org.freedesktop.Secret.Service") == 0))
      watch().changes.fetch_add(1, std::memory_order_acq_rel);
  }
  return message;
}

// The filter sees every message of the connection from now on; the match rule makes the bus
// route the keyring's signals to it. Without a subscription of GDBus's own, nothing else runs
// for them.
void start_watch() {
  Watch& w = watch();
  GError* error = nullptr;
  w.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (w.bus == nullptr) {
    g_clear_error(&error);
    return;
  }
  g_dbus_connection_add_filter(w.bus, on_bus_message, nullptr, nullptr);
  for (const char* rule : {"type='signal',interface='org.freedesktop.Secret.Collection'",
                           "type='signal',interface='org.freedesktop.Secret.Service'"}) {
    GVariant* reply = g_dbus_connection_call_sync(w.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "AddMatch", g_variant_new("(s)", rule),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      g_clear_error(&error);
      return;
    }
    g_variant_unref(reply);
  }
  w.ready = true;
}

}  // namespace

std::optional<std::uint64_t> SecretKeychain::change_count() {
  static std::once_flag once;
  std::call_once(once, start_watch);
  Watch& w = watch();
  if (!w.ready || g_dbus_connection_is_closed(w.bus)) return std::nullopt;
  return w.changes.load(std::memory_order_acquire);
}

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
