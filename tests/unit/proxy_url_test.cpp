#include <gtest/gtest.h>

#include <map>

#include "common/proxy_url.hpp"

namespace lunvar {
namespace {

TEST(ProxyURL, PartsAreDecodedAndTheDisplayHasNoCredentials) {
  const struct {
    const char* text;
    ProxyKind kind;
    const char* scheme;
    const char* host;
    const char* port;
    const char* user;
    const char* password;
    const char* display;
  } cases[] = {
      {"http://127.0.0.1:3128", ProxyKind::HttpConnect, "http", "127.0.0.1", "3128", "", "",
       "http://127.0.0.1:3128"},
      {"HTTP://u%20x:p%40ss%3A@Proxy.Example:8080/", ProxyKind::HttpConnect, "http",
       "Proxy.Example", "8080", "u x", "p@ss:", "http://Proxy.Example:8080"},
      {"socks5://me:pw@[::1]:1080", ProxyKind::Socks5, "socks5", "::1", "1080", "me", "pw",
       "socks5://[::1]:1080"},
      {"socks5h://h:1", ProxyKind::Socks5, "socks5h", "h", "1", "", "", "socks5h://h:1"},
  };
  for (const auto& c : cases) {
    auto p = ParseProxyURL(c.text);
    ASSERT_TRUE(p.ok()) << c.text << ": " << p.error().text();
    EXPECT_EQ(p->kind, c.kind) << c.text;
    EXPECT_EQ(p->scheme, c.scheme) << c.text;
    EXPECT_EQ(p->host, c.host) << c.text;
    EXPECT_EQ(p->port, c.port) << c.text;
    EXPECT_EQ(p->user, c.user) << c.text;
    EXPECT_EQ(p->password, c.password) << c.text;
    EXPECT_EQ(p->Display(), c.display) << c.text;
  }
}

TEST(ProxyURL, ErrorsNeverRepeatThePassword) {
  for (const char* text : {"http://u:hunter2@h", "ftp://u:hunter2@h:1", "http://u:hunter2@h:1/x",
                           "socks5://u:hunter2@:1", "http://u:hunter2@h:99999"}) {
    auto p = ParseProxyURL(text);
    ASSERT_FALSE(p.ok()) << text;
    EXPECT_EQ(p.error().text().find("hunter2"), std::string::npos) << p.error().text();
  }
}

TEST(NoProxy, NamesSuffixesAddressesAndNetworks) {
  const struct {
    const char* list;
    const char* host;
    bool excluded;
  } cases[] = {
      {"", "a.example", false},
      {"*", "anything", true},
      {"example.com", "example.com", true},
      {"example.com", "tunnel.example.com", true},
      {".example.com", "tunnel.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"other.org, EXAMPLE.com ", "Tunnel.Example.COM", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"10.0.0.0/8", "ten.example", false},
      {"[::1]", "::1", true},
      {"2001:db8::/32", "2001:db8:1::5", true},
      {"2001:db8::/32", "2001:db9::5", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyExcludes(c.list, c.host), c.excluded) << c.list << " / " << c.host;
  }
}

EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ChooseProxy, TheSettingFirstThenAllProxyWithNoProxy) {
  const auto env = FakeEnv({{"all_proxy", "socks5://127.0.0.1:9050"},
                            {"ALL_PROXY", "http://ignored:1"},
                            {"no_proxy", "internal.example"}});
  auto set = ChooseProxy("http://u:p@proxy:3128", env);
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->Display(), "http://proxy:3128");
  EXPECT_FALSE(set->fromEnvironment);
  EXPECT_TRUE(set->AppliesTo("internal.example"));  // no_proxy is for the environment's proxy

  auto fromEnv = ChooseProxy("", env);
  ASSERT_TRUE(fromEnv.ok());
  EXPECT_EQ(fromEnv->Display(), "socks5://127.0.0.1:9050");
  EXPECT_TRUE(fromEnv->AppliesTo("t.example"));
  EXPECT_FALSE(fromEnv->AppliesTo("a.internal.example"));

  auto upper = ChooseProxy("", FakeEnv({{"ALL_PROXY", "http://up:8080"}, {"NO_PROXY", "*"}}));
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper->Display(), "http://up:8080");
  EXPECT_FALSE(upper->AppliesTo("t.example"));

  auto none = ChooseProxy("", FakeEnv({{"no_proxy", "*"}}));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->proxy);
  EXPECT_FALSE(none->AppliesTo("t.example"));
  EXPECT_EQ(none->Display(), "");

  auto bad = ChooseProxy("", FakeEnv({{"all_proxy", "socks4://u:secret@h:1"}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(),
            "环境变量 all_proxy 的代理地址格式错误: 仅支持 http://、socks5:// 与 socks5h://");
}

TEST(ProxyPassword, MaskedForTheInterfaceAndRestoredOnSave) {
  const std::string stored = "socks5://me:s%40cret@h:1080";
  const std::string masked = MaskProxyPassword(stored);
  EXPECT_EQ(masked, "socks5://me:******@h:1080");
  EXPECT_EQ(RestoreProxyPassword(masked, stored), stored);
  // Another host keeps the password of the same user.
  EXPECT_EQ(RestoreProxyPassword("socks5://me:******@other:1080", stored),
            "socks5://me:s%40cret@other:1080");
  // Another user, a new password or no stored password: taken as typed.
  EXPECT_EQ(RestoreProxyPassword("socks5://you:******@h:1080", stored), "socks5://you:******@h:1080");
  EXPECT_EQ(RestoreProxyPassword("socks5://me:new@h:1080", stored), "socks5://me:new@h:1080");
  EXPECT_EQ(RestoreProxyPassword(masked, "socks5://h:1080"), masked);
  // Nothing to mask.
  EXPECT_EQ(MaskProxyPassword("http://h:1"), "http://h:1");
  EXPECT_EQ(MaskProxyPassword(""), "");
  EXPECT_EQ(StripProxyPassword(stored), "socks5://me@h:1080");
  EXPECT_EQ(StripProxyPassword("http://h:1"), "http://h:1");
}

}  // namespace
}  // namespace lunvar
