// Runs inside tests/support/keyring_session.sh: a private D-Bus session with an unlocked gnome-keyring.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/credentials.h"

namespace {

// What the keyring holds under our two attributes, read with libsecret directly.
struct storedItem {
  std::string label;
  std::string secret;
  std::string schema;
};

// The table is made without destroy functions, so it borrows its strings: what is inserted must
// outlive it, as literals do. The casts are there because GLib takes non-const pointers. A
// temporary of this type lasts until the end of the full expression, long enough for a synchronous
// call.
struct attributes {
  attributes() : table(g_hash_table_new(g_str_hash, g_str_equal), g_hash_table_unref) {
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>("com.orvane.ConnectionAssistant"));
    g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>("upstream-token-v1"));
  }
  std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)> table;
};

// Takes ownership of a GLib string and frees it after copying. Null gives an empty string, and
// g_free accepts null.
std::string take(gchar* text) {
  std::string s = text ? text : "";
  g_free(text);
  return s;
}

// Runs `f` on each item with our attributes, whatever its schema.
template <class F>
void forEachItem(F f) {
  GError* error = nullptr;
  // The null schema leaves matching to the attributes alone. Without SEARCH_ALL at most one item
  // would come back and a duplicate would go unseen; without LOAD_SECRETS the items would carry no
  // secret to read.
  GList* items = secret_service_search_sync(
      nullptr, nullptr, attributes().table.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  ASSERT_EQ(error, nullptr) << error->message;
  for (GList* i = items; i != nullptr; i = i->next) f(SECRET_ITEM(i->data));
  // Drops the list's reference to each item, so `f` must not keep the pointer it was given.
  g_list_free_full(items, g_object_unref);
}

std::vector<storedItem> storedItems() {
  std::vector<storedItem> found;
  forEachItem([&](SecretItem* item) {
    // Null when the secret is not loaded. The length then stays 0 and the item is recorded with an
    // empty secret.
    SecretValue* value = secret_item_get_secret(item);
    gsize length = 0;
    const gchar* bytes = value ? secret_value_get(value, &length) : "";
    // The bytes belong to `value`, so they are copied before it is released. Passing the length
    // keeps any zero byte inside the secret.
    found.push_back(
        {take(secret_item_get_label(item)), std::string(bytes, length), take(secret_item_get_schema_name(item))});
    if (value) secret_value_unref(value);
  });
  return found;
}

// An item that another tool stored with our two attributes, under its own schema and label.
void storeElsewhere(const std::string& label, const std::string& secret) {
  attributes attrs;
  // libsecret keeps an item's schema name under this attribute. Setting it by hand, with no schema
  // passed to the store call, makes the item read back as another tool's.
  g_hash_table_insert(attrs.table.get(), const_cast<char*>("xdg:schema"),
                      const_cast<char*>("org.freedesktop.Secret.Generic"));
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* error = nullptr;
  secret_service_store_sync(nullptr, nullptr, attrs.table.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                            nullptr, &error);
  secret_value_unref(value);
  ASSERT_EQ(error, nullptr) << error->message;
}

// What the user does in the keyring's own window.
void relabel(const std::string& label) {
  forEachItem([&](SecretItem* item) {
    GError* error = nullptr;
    secret_item_set_label_sync(item, label.c_str(), nullptr, &error);
    ASSERT_EQ(error, nullptr) << error->message;
  });
}

class TokenStore : public ::testing::Test {
 protected:
  void SetUp() override {
    GError* error = nullptr;
    // Also removes items stored under a foreign schema. Finding nothing to remove is not an error,
    // so the error is checked and not the returned boolean.
    secret_service_clear_sync(nullptr, nullptr, attributes().table.get(), nullptr, &error);
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_TRUE(storedItems().empty());
  }
};

TEST_F(TokenStore, NoItemAsksToSaveTheTokenFirst) {
  const auto token = platform::GetToken();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(), "请先保存 Token。");
}

TEST_F(TokenStore, AnEmptySecretCountsAsNoToken) {
  // The item exists here, so the message must follow from the secret's length and not from whether
  // the search found something.
  storeElsewhere("empty", "");
  const auto token = platform::GetToken();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(), "请先保存 Token。");
}

// The limit is met from both sides: "sk-orv-" is 7 bytes, so "12" makes 9 and "123" makes 10.
TEST_F(TokenStore, NineByteTokenIsRefusedAndCreatesNothingTenBytesAreStored) {
  const auto refused = platform::SaveToken("sk-orv-12");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Token 无效。");
  EXPECT_TRUE(storedItems().empty());

  ASSERT_TRUE(platform::SaveToken("sk-orv-123"));
  const auto items = storedItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].secret, "sk-orv-123");
  EXPECT_EQ(items[0].label, "Orvane Token");
  EXPECT_EQ(items[0].schema, "com.orvane.ConnectionAssistant");
}

TEST_F(TokenStore, SecondSaveLeavesOneItemWithTheNewTokenAndTheFirstLabel) {
  ASSERT_TRUE(platform::SaveToken("sk-orv-first-token"));
  ASSERT_TRUE(platform::SaveToken("sk-orv-second-token"));
  const auto items = storedItems();
  // A save that added an item instead of replacing the secret would give 2 here, and which token
  // is read would then be open.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].secret, "sk-orv-second-token");
  EXPECT_EQ(items[0].label, "Orvane Token");
  EXPECT_EQ(platform::GetToken().value_or(""), "sk-orv-second-token");
}

TEST_F(TokenStore, LabelChangedByTheUserSurvivesASave) {
  ASSERT_TRUE(platform::SaveToken("sk-orv-first-token"));
  relabel("我的 Orvane");
  EXPECT_EQ(platform::GetToken().value_or(""), "sk-orv-first-token");
  ASSERT_TRUE(platform::SaveToken("sk-orv-second-token"));
  const auto items = storedItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "我的 Orvane");
  EXPECT_EQ(items[0].secret, "sk-orv-second-token");
}

// A save that looked only for its own schema would miss this item and create a second one. The
// single item and its unchanged schema rule that out.
TEST_F(TokenStore, ItemOfAnotherToolIsFoundByItsAttributesAndUpdatedInPlace) {
  storeElsewhere("from another tool", "sk-orv-stored-elsewhere");
  EXPECT_EQ(platform::GetToken().value_or(""), "sk-orv-stored-elsewhere");
  ASSERT_TRUE(platform::SaveToken("sk-orv-saved-by-us"));
  const auto items = storedItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].secret, "sk-orv-saved-by-us");
  EXPECT_EQ(items[0].label, "from another tool");
  EXPECT_EQ(items[0].schema, "org.freedesktop.Secret.Generic");
}

TEST_F(TokenStore, GetTokenReturnsTheStoredBytesUnchanged) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"surrounding white space", "  sk-orv-padded-token \r\n"},
      {"tab inside", "sk-orv-tab\tinside"},
      {"multi-byte UTF-8", "sk-orv-令牌-ünïcode"},
  };
  // The keyring is cleared once per test, not per row, so the second and third rows overwrite the
  // token before them. The fallback "<error>" equals no row's token, so a failed read cannot pass.
  for (const auto& [name, token] : rows) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(platform::SaveToken(token));
    EXPECT_EQ(platform::GetToken().value_or("<error>"), token);
  }
}

// The keyring is locked and the unlock prompt cannot be answered (no prompter in this session),
// as when the user dismisses it.
TEST_F(TokenStore, LockedKeyringThatStaysLockedGivesTheReadAndSaveMessages) {
  ASSERT_TRUE(platform::SaveToken("sk-orv-before-lock"));
  GError* error = nullptr;
  // The collections must be loaded with the service, or the list taken from it below would be null
  // and nothing would be locked.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr);
  GList* collections = secret_service_get_collections(service);
  // The lock takes effect in the keyring service, so the calls under test meet it too. Nothing
  // below unlocks it again: a test placed after this one would start with it locked.
  secret_service_lock_sync(service, collections, nullptr, nullptr, &error);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);
  ASSERT_EQ(error, nullptr) << error->message;

  const auto token = platform::GetToken();
  ASSERT_FALSE(token);
  // The token is still stored but cannot be read, so this must differ from the message for a
  // missing token, which would send the user to save it again.
  EXPECT_EQ(token.error().Message(), "读取钥匙串失败，请允许助手访问已保存的 Token。");
  const auto saved = platform::SaveToken("sk-orv-after-lock");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(), "保存钥匙串失败，请检查钥匙串权限。");
}

}  // namespace
