// The token store on the desktop keyring, through libsecret and the Secret Service; without one
// in the session, on the kernel's keyring.
#include <libsecret/secret.h>

#include <memory>
#include <optional>
#include <utility>

#include "platform/credentials.h"
#include "platform/credentials_kernel.h"
#include "platform/process.h"

namespace platform {
namespace {

constexpr const char* serviceName = "com.orvane.ConnectionAssistant";
constexpr const char* accountName = "upstream-token-v1";
constexpr const char* label = "Orvane Token";

// New items carry the schema's name, but look-ups match the two attributes only, so an item that
// another tool stored with them is found and updated rather than duplicated.
SecretSchema makeSchema() {
  SecretSchema s{};
  s.name = "com.orvane.ConnectionAssistant";
  s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
  s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return s;
}
const SecretSchema schema = makeSchema();

struct unrefObject {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct freeError {
  void operator()(GError* error) const { g_error_free(error); }
};
struct freeItems {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
struct unrefTable {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct unrefValue {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using serviceRef = std::unique_ptr<SecretService, unrefObject>;
using errorRef = std::unique_ptr<GError, freeError>;
using itemList = std::unique_ptr<GList, freeItems>;
using valueRef = std::unique_ptr<SecretValue, unrefValue>;

std::unique_ptr<GHashTable, unrefTable> itemAttributes() {
  std::unique_ptr<GHashTable, unrefTable> attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(serviceName));
  g_hash_table_insert(attributes.get(), const_cast<char*>("account"), const_cast<char*>(accountName));
  return attributes;
}

// The items with our two attributes, unlocked where the keyring lets us (it may prompt the user).
// No item is an empty list; nothing at all means the keyring is unreachable or refused.
std::optional<std::pair<serviceRef, itemList>> findItems(SecretSearchFlags flags) {
  GError* raw = nullptr;
  serviceRef service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
  errorRef error(raw);
  if (!service) return std::nullopt;
  itemList items(secret_service_search_sync(service.get(), &schema, itemAttributes().get(),
                                            static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_UNLOCK), nullptr,
                                            &raw));
  error.reset(raw);
  if (error) return std::nullopt;
  return std::pair{std::move(service), std::move(items)};
}

// Whether the session has a Secret Service: opening a session needs a running one (or one the
// bus can start), not just a bus.
bool desktopReachable() {
  // A session without a bus has no desktop keyring, and GLib would launch a bus to find none.
  if (!SessionBus()) return false;
  GError* raw = nullptr;
  serviceRef service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
  errorRef error(raw);
  return service != nullptr;
}

common::Result<std::string> desktopToken() {
  auto found = findItems(SECRET_SEARCH_LOAD_SECRETS);
  if (!found) return common::Fail(std::string(errTokenRead));
  const itemList& items = found->second;
  if (!items) return common::Fail(TokenMissing());
  // A locked item has no secret loaded: the user did not unlock the keyring.
  valueRef value(secret_item_get_secret(SECRET_ITEM(items->data)));
  if (!value) return common::Fail(std::string(errTokenRead));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  if (length == 0) return common::Fail(TokenMissing());
  return std::string(bytes, length);
}

common::Result<> saveDesktopToken(const std::string& token) {
  auto found = findItems(SECRET_SEARCH_ALL);
  if (!found) return common::Fail(std::string(errTokenSave));
  const auto& [service, items] = *found;
  valueRef value(secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain"));
  GError* raw = nullptr;
  if (!items) {
    secret_service_store_sync(service.get(), &schema, itemAttributes().get(), SECRET_COLLECTION_DEFAULT, label,
                              value.get(), nullptr, &raw);
  }
  // Setting the secret alone keeps whatever label the item has now.
  for (GList* item = items.get(); item != nullptr && raw == nullptr; item = item->next) {
    secret_item_set_secret_sync(SECRET_ITEM(item->data), value.get(), nullptr, &raw);
  }
  if (errorRef error(raw); error) return common::Fail(std::string(errTokenSave));
  return {};
}

}  // namespace

Keyring ActiveKeyring() {
  if (desktopReachable()) return Keyring::desktop;
  return kernel::Available() ? Keyring::kernel : Keyring::none;
}

common::Result<std::string> GetToken(Keyring keyring) {
  switch (keyring) {
    case Keyring::desktop:
      return desktopToken();
    case Keyring::kernel:
      return kernel::GetToken();
    case Keyring::none:
      break;
  }
  return common::Fail(std::string(errNoKeyring));
}

common::Result<> SaveToken(const std::string& token, Keyring keyring) {
  if (token.size() < 10) return common::Fail(std::string(errTokenInvalid));
  switch (keyring) {
    case Keyring::desktop:
      return saveDesktopToken(token);
    case Keyring::kernel:
      return kernel::SaveToken(token);
    case Keyring::none:
      break;
  }
  return common::Fail(std::string(errNoKeyring));
}

}  // namespace platform
