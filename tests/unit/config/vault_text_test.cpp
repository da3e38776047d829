// The token vault as every OS's backend must behave: round trips, a fresh
// protection each time, the protected form told apart from plain tokens, and
// malformed or damaged texts refused with the same texts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "platform/vault/protected_form.hpp"
#include "platform/vault/vault.hpp"
#ifndef _WIN32
#include "support/temp_home.hpp"
#endif

namespace lunvar::platform::vault {
namespace {

// Linux keeps its key below a temporary XDG_DATA_HOME; on Windows the system
// keeps it.
#ifdef _WIN32
using VaultText = testing::Test;
#else
using VaultText = lunvar::test::TempHome;
#endif

TEST_F(VaultText, RoundTripsEveryText) {
  const std::vector<std::string> texts = {
      "",
      "a",
      "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ",
      "令牌 with blanks and \"quotes\"",
      std::string("nul\0inside", 10),
      std::string(5000, 'x'),
  };
  for (const auto& plain : texts) {
    auto p = Protect(plain);
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_TRUE(p->starts_with(kPrefix)) << *p;
    EXPECT_TRUE(IsProtected(*p));
    if (plain.size() >= 3) {
      EXPECT_EQ(p->find(plain), std::string::npos);
    }
    auto u = Unprotect(*p);
    ASSERT_TRUE(u.ok()) << u.error().text();
    EXPECT_EQ(*u, plain);
  }
}

TEST_F(VaultText, EachProtectionIsFresh) {
  auto a = Protect("same-token");
  auto b = Protect("same-token");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
}

TEST_F(VaultText, TellsProtectedTextFromPlainTokens) {
  const struct {
    std::string text;
    bool protectedForm;
  } cases[] = {
      {"lvp1:AAAA", true},  {"lvp1:", true}, {"lvp2:xyz", true}, {"lvp10:xyz", true},
      {"lvp:xyz", false},   {"lvp1", false}, {"lvp1abc", false}, {"LVP1:xyz", false},
      {"xlvp1:abc", false}, {"", false},     {"abc123", false},  {" lvp1:x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsProtected(c.text), c.protectedForm) << c.text;

  // No alphanumeric account token, of any length, is in protected form.
  static constexpr char alnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string t = (i % 2 == 0) ? "lvp1" : "";
    const size_t len = rng() % 40;
    for (size_t j = 0; j < len; ++j) t += alnum[rng() % (sizeof alnum - 1)];
    ASSERT_FALSE(IsProtected(t)) << t;
  }
}

TEST_F(VaultText, RefusesMalformedAndDamagedTexts) {
  auto good = Protect("secret-token");
  ASSERT_TRUE(good.ok()) << good.error().text();
  auto blob = Base64Decode(good->substr(kPrefix.size()));
  ASSERT_TRUE(blob.has_value());
  // One bit changed inside the sealed bytes, and the last bytes cut off.
  std::vector<unsigned char> flipped = *blob;
  flipped[flipped.size() - 30] ^= 0x01;
  const std::vector<unsigned char> cut(blob->begin(), blob->end() - 4);

  const std::string damaged = "Token 解密失败: 密钥不符或内容已损坏";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"plain-token", "不是受保护的 Token"},
      {"lvp2:AAAA", "不支持的 Token 保护版本: lvp2"},
      {"lvp1:not base64!", "受保护的 Token 格式无效"},
      {"lvp1:AAA", "受保护的 Token 格式无效"},
      {"lvp1:", "受保护的 Token 格式无效"},
      {"lvp1:" + std::string(40, 'A') + "=", "受保护的 Token 格式无效"},
      {detail::Encode(flipped), damaged},
      {detail::Encode(cut), damaged},
  };
  for (const auto& c : cases) {
    auto u = Unprotect(c.text);
    ASSERT_FALSE(u.ok()) << c.text;
    EXPECT_EQ(u.error().text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace lunvar::platform::vault
