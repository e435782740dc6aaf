#include "platform/local_key.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(NewLocalKey, Is43URLSafeCharactersEncoding32Bytes) {
  const auto key = platform::NewLocalKey();
  ASSERT_TRUE(key) << key.error().Message();
  ASSERT_EQ(key->size(), 43u);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  EXPECT_EQ(key->find_first_not_of(alphabet), std::string::npos) << *key;
  // 43 characters carry 258 bits for 256: the last one's two low bits are always zero.
  EXPECT_EQ(alphabet.find(key->back()) % 4, 0u) << *key;
}

TEST(NewLocalKey, TwoKeysDiffer) { EXPECT_NE(platform::NewLocalKey().value(), platform::NewLocalKey().value()); }

}  // namespace
