/*
 * Checks ParseImport, which reads an imported text and returns a complete configuration built on
 * the current one, or an error text. Three inputs are covered: the older client's YAML pair, the
 * older client's JSON, and a full configuration with a server list. The table test runs each text
 * against the same starting configuration and compares the whole result. The other two tests need
 * state outside the text: one saves and reloads between imports, the other changes the data home
 * after protecting a token.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/build_settings.hpp"
#include "config/config.hpp"
#include "config/json.hpp"
#include "platform/vault/vault.hpp"
#include "support/temp_home.hpp"

namespace lunvar::config {
namespace {
namespace fs = std::filesystem;

// Expected results are written as edits to Current(), so a field that an import must keep is
// checked simply by leaving it out of the edit.
class Import : public lunvar::test::TempHome {
 protected:
  // The live configuration the imports start from.
  static Config Current() {
    // The values are chosen so that both keeping and overwriting show up: the flags start true
    // because the imports supply false, and the token, client ID and lists start non-empty because
    // some imports supply empty ones.
    Config c = Default();
    c.Token = "CurrentToken1";
    c.ClientID = "c0ffeec0ffeec0ffeec0ffeec0ffee00";
    c.Autostart = true;
    c.AutoReconnect = true;
    c.AutoConnect = {"vip1"};
    c.Blacklist = {"192.0.2.1"};
    return c;
  }
  // Must equal the address of a server already in Default(): the cases that import it expect no
  // added entry.
  static std::string Novip() { return std::string(build::ServerHostNovip) + ":5432"; }
  // The ID and name are fixed and only the address varies, which is what lets a later import find
  // and update the same entry.
  static Server Custom(std::string address) {
    return {std::string(kCustomServerID), std::string(kCustomServerName), std::move(address)};
  }
};

TEST_F(Import, ParseImportCases) {
  // Needed before the table is built, because one case splices the protected text into its JSON.
  // The assertion keeps a failed result from being dereferenced there.
  auto protectedToken = platform::vault::Protect("RecoveredToken9");
  ASSERT_TRUE(protectedToken.ok());
  using Edit = std::function<void(Config&)>;
  // An empty error means the import must succeed. Failing cases mostly leave want as {}, an empty
  // std::function that would throw if called, so the loop has to finish with them before it
  // reaches want. The deep nesting case feeds 100000 opening brackets and expects an ordinary
  // error.
  const struct {
    std::string name;
    std::string data;
    Edit want;          // applied to Current(); unused when error is set
    std::string error;  // the expected error text
  } cases[] = {
      // Older client, YAML.
      {"YAML with a built-in address", "server_addr: " + Novip() + "\nauth_token: YamlToken\n",
       [](Config& c) { c.Token = "YamlToken"; }},
      {"YAML with a new address",
       "server_addr: tunnel.example:7000\nauth_token: YamlToken\nother: 1\n",
       [](Config& c) {
         // An address that matches no existing server is appended as the custom server, after the
         // built-in ones. The unknown key "other" is ignored.
         c.Token = "YamlToken";
         c.Servers.push_back(Custom("tunnel.example:7000"));
       }},
      {"YAML with only server_addr", "server_addr: tunnel.example:7000\n",
       [](Config& c) {
         // An address without a token empties the current token, whereas the next case shows that
         // a token without an address leaves the servers alone.
         c.Token = "";
         c.Servers.push_back(Custom("tunnel.example:7000"));
       }},
      {"YAML with only auth_token", "auth_token: \"YamlToken\"\n",
       [](Config& c) { c.Token = "YamlToken"; }},
      {"YAML numbers read as text", "server_addr: tunnel.example:7000\nauth_token: 12345\n",
       [](Config& c) {
         c.Token = "12345";
         c.Servers.push_back(Custom("tunnel.example:7000"));
       }},
      {"YAML address compared byte for byte", "server_addr: ' " + Novip() + "'\nauth_token: t\n",
       [](Config& c) {
         c.Token = "t";
         // The quotes preserve the leading space, so the text differs from the built-in address by
         // one byte and becomes a custom server instead of matching.
         c.Servers.push_back(Custom(" " + Novip()));
       }},
      {"YAML flow mapping", "{server_addr: tunnel.example:7000, auth_token: t}",
       [](Config& c) {
         // A leading brace does not make the text JSON: the unquoted keys fail there, and the text
         // is still read as YAML.
         c.Token = "t";
         c.Servers.push_back(Custom("tunnel.example:7000"));
       }},
      {"YAML keys are exact",
       "Server_Addr: a:1\nAUTH_TOKEN: t\n",
       {},
       "未找到 server_addr / auth_token"},
      {"empty file", "", {}, "未找到 server_addr / auth_token"},
      {"JSON null", "null", {}, "未找到 server_addr / auth_token"},
      {"YAML mapping without either key",
       "name: x\nport: 5\n",
       {},
       "未找到 server_addr / auth_token"},
      {"YAML with both keys empty",
       "server_addr: ''\nauth_token:\n",
       {},
       "未找到 server_addr / auth_token"},
      {"YAML address that is a list",
       "server_addr: [a, b]\nauth_token: t\n",
       {},
       "无法识别配置文件"},
      {"JSON array", R"([{"servers":[]}])", {}, "无法识别配置文件"},
      {"plain text", "just some words", {}, "无法识别配置文件"},
      {"YAML list", "- a\n- b\n", {}, "无法识别配置文件"},
      {"malformed YAML", "a: b: c\n", {}, "无法识别配置文件"},
      {"deep nesting", std::string(100000, '['), {}, "无法识别配置文件"},
      {"imported address without a port",
       "server_addr: tunnel.example\nauth_token: t\n",
       {},
       "服务器地址必须为 host:port: 自定义服务器"},

      // Older client, JSON.
      {"JSON with autoReconnect false",
       R"({"clientKey":"JsonToken","serverAddr":"tunnel.example:7000","autoReconnect":false})",
       [](Config& c) {
         // False differs from the starting value, so this shows the key is really read; the next
         // two cases show that a missing or null key keeps true.
         c.Token = "JsonToken";
         c.AutoReconnect = false;
         c.Servers.push_back(Custom("tunnel.example:7000"));
       }},
      {"JSON without autoReconnect keeps the current value",
       R"({"clientKey":"JsonToken","serverAddr":")" + Novip() + R"("})",
       [](Config& c) { c.Token = "JsonToken"; }},
      {"JSON with autoReconnect null keeps the current value",
       R"({"clientKey":"JsonToken","autoReconnect":null})",
       [](Config& c) { c.Token = "JsonToken"; }},
      {"JSON with only serverAddr empties the token", R"({"serverAddr":"tunnel.example:7000"})",
       [](Config& c) {
         c.Token = "";
         c.Servers.push_back(Custom("tunnel.example:7000"));
       }},
      {"JSON keys in any case",
       R"({"CLIENTKEY":"JsonToken","ServerAddr":"tunnel.example:7000","other":[1]})",
       [](Config& c) {
         // JSON keys match in any case, unlike the YAML keys, where Server_Addr is not found.
         c.Token = "JsonToken";
         c.Servers.push_back(Custom("tunnel.example:7000"));
       }},
      {"JSON after a UTF-8 byte-order mark",
       "\xEF\xBB\xBF" R"({"clientKey":"JsonToken","serverAddr":"tunnel.example:7000"})",
       [](Config& c) {
         // The mark is skipped before the format is chosen. In the YAML case below, the literal is
         // split after \xBF because a hex escape would otherwise swallow the "a" of auth_token.
         c.Token = "JsonToken";
         c.Servers.push_back(Custom("tunnel.example:7000"));
       }},
      {"YAML after a UTF-8 byte-order mark", "\xEF\xBB\xBF" "auth_token: YamlToken\n",
       [](Config& c) { c.Token = "YamlToken"; }},
      {"empty JSON object", "{}", {}, "无法识别 JSON 配置格式"},
      {"JSON object with other keys",
       R"({"Servers":[],"clientKey":""})",
       {},
       "无法识别 JSON 配置格式"},
      {"JSON clientKey of the wrong type",
       R"({"clientKey":5})",
       {},
       "cannot unmarshal number into field clientKey of type string"},
      {"JSON autoReconnect of the wrong type",
       R"({"clientKey":"t","autoReconnect":"no"})",
       {},
       "cannot unmarshal string into field autoReconnect of type bool"},

      // Full configuration.
      {"exported configuration",
       R"({"token":"","clientId":"","autoReconnect":false,"autoConnect":[],"theme":"dark","accent":"green",)"
       R"("logLevel":"error","autostart":false,"servers":[{"id":"home","name":"家","address":"home.example:9000"}],)"
       R"("blacklist":["2001:db8::/32"]})",
       [](Config& c) {
         // Values that are present replace the current ones even when empty, and the server list
         // is replaced, not appended to. The empty clientId and the false autostart are ignored,
         // so this edit leaves both out.
         c.Token = "";
         c.AutoReconnect = false;
         c.AutoConnect.clear();
         c.Theme = "dark";
         c.Accent = "green";
         c.LogLevel = "error";
         c.Servers = {{"home", "家", "home.example:9000"}};
         c.Blacklist = {"2001:db8::/32"};
       }},
      {"hand-made file without token keeps the current token",
       R"({"servers":[{"id":"a","name":"A","address":"a:1"}]})",
       [](Config& c) {
         // Unlike the older formats, a missing token keeps the current one here. AutoConnect also
         // stays {"vip1"}, although the new list has no such server.
         c.Servers = {{"a", "A", "a:1"}};
       }},
      {"null servers read as an empty list, which fails validation",
       R"({"servers":null,"clientId":"other","autostart":false,"autoConnect":["x"]})",
       [](Config& c) { c.Servers.clear(); }, "至少配置一个服务器"},
      {"imported autoConnect shows in the preview; clientId and autostart kept",
       R"({"servers":[{"id":"x","name":"X","address":"x:1"}],"clientId":"other","autostart":false,"autoConnect":["x"]})",
       [](Config& c) {
         c.Servers = {{"x", "X", "x:1"}};
         c.AutoConnect = {"x"};
       }},
      {"a protected token of this user is recovered",
       R"({"servers":[{"id":"a","name":"A","address":"a:1"}],"token":")" + *protectedToken +
           R"("})",
       [](Config& c) {
         c.Servers = {{"a", "A", "a:1"}};
         // The protected text comes back as plain text, since it was protected under the same
         // temporary home.
         c.Token = "RecoveredToken9";
       }},
      // Texts that are not UTF-8 would be stored and then fail to load.
      {"YAML address with bytes that are not UTF-8",
       "server_addr: \"h\xff\xfe:1\"\nauth_token: t\n",
       {},
       "server_addr 不是有效的 UTF-8 文本"},
      {"YAML token with bytes that are not UTF-8",
       "server_addr: a.example:1\nauth_token: t\xc3\n",
       {},
       "auth_token 不是有效的 UTF-8 文本"},
      {"YAML escapes are characters, and UTF-8 once decoded",
       "server_addr: \"h\\xff.example:1\"\nauth_token: t\n",
       [](Config& c) {
         c.Token = "t";
         // YAML receives the four characters \xff, an escape for U+00FF, which is the two bytes C3
         // BF in UTF-8. A raw FF byte, as two cases above, is rejected.
         c.Servers.push_back(Custom("h\xc3\xbf.example:1"));
       }},
      {"JSON with bytes that are not UTF-8 is not JSON, nor the YAML pair",
       "{\"clientKey\":\"t\xff\",\"serverAddr\":\"a:1\"}",
       {},
       "未找到 server_addr / auth_token"},
      {"full configuration of the wrong type",
       R"({"servers":[],"theme":3})",
       {},
       "cannot unmarshal number into field theme of type string"},
      {"full configuration that fails validation",
       R"({"servers":[{"id":"a","name":"A","address":"a:1"}],"theme":"Blue"})",
       {},
       "未知主题"},
      {"full configuration with an empty server list",
       R"({"servers":[]})",
       {},
       "至少配置一个服务器"},
  };
  for (const auto& c : cases) {
    const Config current = Current();
    // A leftover value shows that a successful import without a warning clears the notice.
    std::string notice = "stale";
    auto got = ParseImport(c.data, current, &notice);
    EXPECT_EQ(current, Current()) << c.name << ": the live configuration is untouched";
    if (!c.error.empty()) {
      // A fatal assertion, because error() is only meaningful on failure; it also ends the
      // remaining cases.
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    Config want = Current();
    // The edit runs on a fresh copy, so an unexpected change to a field it does not mention fails
    // the comparison too.
    c.want(want);
    EXPECT_EQ(*got, want) << c.name;
    EXPECT_EQ(notice, "") << c.name;
  }
}

// The custom server is merged into the same entry on a second import.
TEST_F(Import, CustomServerIsReusedAfterSaving) {
  const fs::path file = configHome() / "LunvarDesk" / "config.json";
  auto first = ParseImport("server_addr: one.example:1\nauth_token: T1\n", Current());
  ASSERT_TRUE(first.ok()) << first.error().text();
  // The four default servers plus the custom one.
  ASSERT_EQ(first->Servers.size(), 5u);
  EXPECT_EQ(first->Servers.back(), Custom("one.example:1"));
  ASSERT_TRUE(Save(file, *first).ok());

  // Going through the file proves that the custom entry is still recognised after being written
  // and read back.
  Loaded live = Load(file);
  ASSERT_TRUE(live.status.ok());
  auto second = ParseImport(R"({"clientKey":"T2","serverAddr":"two.example:2"})", live.config);
  ASSERT_TRUE(second.ok()) << second.error().text();
  // Still five: the address of the existing custom entry changes from one.example:1 to
  // two.example:2, and no sixth is added. The first import was YAML and this one JSON, so both
  // formats share the entry.
  ASSERT_EQ(second->Servers.size(), 5u);
  EXPECT_EQ(second->Servers.back(), Custom("two.example:2"));
  EXPECT_EQ(second->Token, "T2");
  EXPECT_EQ(second->ClientID, first->ClientID);
  EXPECT_TRUE(second->Autostart);

  // Importing the custom server's own address changes nothing.
  auto third = ParseImport("server_addr: two.example:2\n", *second);
  ASSERT_TRUE(third.ok());
  Config want = *second;
  // The text has no auth_token, so the token is emptied as in the table; the servers stay equal.
  want.Token = "";
  EXPECT_EQ(*third, want);
}

TEST_F(Import, AnUnrecoverableTokenInAFullConfigurationEmptiesItWithANotice) {
  auto foreign = platform::vault::Protect("ForeignToken");
  ASSERT_TRUE(foreign.ok());
  // Must follow Protect: with the data home moved, the vault can no longer recover the text
  // protected under the old one.
  SetEnv("XDG_DATA_HOME", (root() / "other-user").string());
  const std::string data =
      R"({"servers":[{"id":"a","name":"A","address":"a:1"}],"token":")" + *foreign + R"("})";
  std::string notice;
  auto got = ParseImport(data, Current(), &notice);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Token, "");
  // Losing the token does not fail the import; the rest of the configuration still applies.
  EXPECT_EQ(got->Servers, (std::vector<Server>{{"a", "A", "a:1"}}));
  // Only the beginning is compared, so the notice may carry further detail.
  EXPECT_TRUE(notice.starts_with(kTokenLostNotice)) << notice;
  // Without a place for the notice the result is the same.
  auto quiet = ParseImport(data, Current());
  ASSERT_TRUE(quiet.ok());
  EXPECT_EQ(*quiet, *got);
}

}  // namespace
}  // namespace lunvar::config
