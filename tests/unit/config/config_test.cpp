#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "common/build_settings.hpp"
#include "config/config.hpp"
#include "config/json.hpp"
#include "platform/vault/vault.hpp"
#include "support/temp_home.hpp"

namespace lunvar::config {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using lunvar::test::Mode;
using lunvar::test::ReadAll;
using lunvar::test::WriteAll;

bool IsLowerHex32(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::vector<Server> BuiltIn() {
  return {
      {"novip", "注册版", std::string(build::ServerHostNovip) + ":5432"},
      {"vip1", "VIP 1", std::string(build::ServerHostVip1) + ":5432"},
      {"vip2", "VIP 2", std::string(build::ServerHostVip2) + ":5432"},
      {"vip3", "VIP 3", std::string(build::ServerHostVip3) + ":5432"},
  };
}

// A configuration with every field away from its default.
Config Full() {
  Config c = Default();
  c.Token = "Tok3nAlnum0123456789";
  c.ClientID = "0123456789abcdef0123456789abcdef";
  c.AutoReconnect = false;
  c.AutoConnect = {"vip1", "home"};
  c.Theme = "dark";
  c.Accent = "#ff8800";
  c.LogLevel = "warn";
  c.Autostart = true;
  c.Proxy = "socks5://me:p%40ss@proxy.example:1080";
  c.Servers = {{"home", "家里 \"NAS\"", "[2001:db8::1]:7000"},
               {"vip1", "VIP 1", "vip1.example:5432"}};
  c.Blacklist = {"192.0.2.0/24", "2001:db8::1"};
  c.Notifications = false;
  return c;
}

// ---------------------------------------------------------------- defaults

TEST(Default, HasTheBuiltInServersAndAFreshIdentity) {
  const Config a = Default();
  EXPECT_EQ(a.Token, "");
  EXPECT_TRUE(IsLowerHex32(a.ClientID)) << a.ClientID;
  EXPECT_TRUE(a.AutoReconnect);
  EXPECT_TRUE(a.AutoConnect.empty());
  EXPECT_EQ(a.Theme, "blue");
  EXPECT_EQ(a.Accent, "blue");
  EXPECT_EQ(a.LogLevel, "info");
  EXPECT_FALSE(a.Autostart);
  EXPECT_EQ(a.Servers, BuiltIn());
  EXPECT_TRUE(a.Blacklist.empty());
  EXPECT_TRUE(a.Notifications);
  EXPECT_TRUE(Validate(a).ok());
  EXPECT_NE(Default().ClientID, a.ClientID) << "every call draws a new identity";
}

// ---------------------------------------------------------------- Path

class PathTest : public lunvar::test::TempHome {};

TEST_F(PathTest, FollowsXdgThenHomeThenThePasswordDatabase) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::string db = pw->pw_dir;
  const struct {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string want;
  } cases[] = {
      {"/x/conf", "/h", "/x/conf/LunvarDesk/config.json"},
      {std::nullopt, "/h", "/h/.config/LunvarDesk/config.json"},
      {"", "/h", "/h/.config/LunvarDesk/config.json"},
      {"relative/conf", "/h", "/h/.config/LunvarDesk/config.json"},
      {std::nullopt, std::nullopt, db + "/.config/LunvarDesk/config.json"},
      {"", "relative-home", db + "/.config/LunvarDesk/config.json"},
  };
  for (const auto& c : cases) {
    SetEnv("XDG_CONFIG_HOME", c.xdg);
    SetEnv("HOME", c.home);
    auto p = Path();
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p->string(), c.want);
  }
}

// ---------------------------------------------------------------- Validate

TEST(Validate, RulesInOrder) {
  using Edit = std::function<void(Config&)>;
  auto server = [](std::string id, std::string name, std::string address) {
    return Server{std::move(id), std::move(name), std::move(address)};
  };
  const struct {
    const char* name;
    Edit edit;
    std::string want;  // empty: valid
  } cases[] = {
      // 1. servers
      {"no servers", [](Config& c) { c.Servers.clear(); }, "至少配置一个服务器"},
      {"no servers beats a bad theme",
       [](Config& c) {
         c.Servers.clear();
         c.Theme = "Blue";
       },
       "至少配置一个服务器"},
      // 2. ids, then addresses, server by server
      {"empty id", [&](Config& c) { c.Servers = {server("", "A", "a:1")}; },
       "服务器标识为空或重复"},
      {"duplicate id",
       [&](Config& c) {
         c.Servers = {server("a", "A", "a:1"), server("a", "B", "b:1")};
       },
       "服务器标识为空或重复"},
      {"ids are case-sensitive",
       [&](Config& c) {
         c.Servers = {server("a", "A", "a:1"), server("A", "B", "b:1")};
       },
       ""},
      {"first server's address before second's id",
       [&](Config& c) {
         c.Servers = {server("a", "甲", "nohost"), server("a", "B", "b:1")};
       },
       "服务器地址必须为 host:port: 甲"},
      {"port 0", [&](Config& c) { c.Servers[1].Address = "example.net:0"; },
       "服务器地址必须为 host:port: VIP 1"},
      {"port 65536", [&](Config& c) { c.Servers[1].Address = "example.net:65536"; },
       "服务器地址必须为 host:port: VIP 1"},
      {"port 65535", [&](Config& c) { c.Servers[1].Address = "example.net:65535"; }, ""},
      {"port 1", [&](Config& c) { c.Servers[1].Address = "example.net:1"; }, ""},
      {"empty host", [&](Config& c) { c.Servers[0].Address = ":5432"; },
       "服务器地址必须为 host:port: 注册版"},
      {"blank host", [&](Config& c) { c.Servers[0].Address = "  :5432"; },
       "服务器地址必须为 host:port: 注册版"},
      {"no port", [&](Config& c) { c.Servers[0].Address = "example.net"; },
       "服务器地址必须为 host:port: 注册版"},
      {"empty port", [&](Config& c) { c.Servers[0].Address = "example.net:"; },
       "服务器地址必须为 host:port: 注册版"},
      {"signed port", [&](Config& c) { c.Servers[0].Address = "example.net:+80"; },
       "服务器地址必须为 host:port: 注册版"},
      {"word port", [&](Config& c) { c.Servers[0].Address = "example.net:http"; },
       "服务器地址必须为 host:port: 注册版"},
      {"bracketed IPv6", [&](Config& c) { c.Servers[0].Address = "[2001:db8::1]:5432"; }, ""},
      {"bare IPv6", [&](Config& c) { c.Servers[0].Address = "2001:db8::1:5432"; },
       "服务器地址必须为 host:port: 注册版"},
      {"unclosed bracket", [&](Config& c) { c.Servers[0].Address = "[2001:db8::1:5432"; },
       "服务器地址必须为 host:port: 注册版"},
      {"stray bracket", [&](Config& c) { c.Servers[0].Address = "a]:5432"; },
       "服务器地址必须为 host:port: 注册版"},
      {"the message names the name, not the address",
       [&](Config& c) { c.Servers = {server("x", "", "bad")}; }, "服务器地址必须为 host:port: "},
      // 3. blacklist
      {"blacklist entries",
       [](Config& c) {
         c.Blacklist = {"192.0.2.7", "192.0.2.0/24", "2001:db8::1", "2001:db8::/32"};
       },
       ""},
      {"bad IPv4",
       [](Config& c) {
         c.Blacklist = {"192.0.2.7", "192.0.2.300"};
       },
       "IP 或 CIDR 格式错误: 192.0.2.300"},
      {"empty entry", [](Config& c) { c.Blacklist = {""}; }, "IP 或 CIDR 格式错误: "},
      {"entry not trimmed", [](Config& c) { c.Blacklist = {" 192.0.2.7"}; },
       "IP 或 CIDR 格式错误:  192.0.2.7"},
      {"blacklist before theme",
       [](Config& c) {
         c.Blacklist = {"word"};
         c.Theme = "";
       },
       "IP 或 CIDR 格式错误: word"},
      // 4. theme
      {"theme purple", [](Config& c) { c.Theme = "purple"; }, ""},
      {"theme green", [](Config& c) { c.Theme = "green"; }, ""},
      {"theme light", [](Config& c) { c.Theme = "light"; }, ""},
      {"theme dark", [](Config& c) { c.Theme = "dark"; }, ""},
      {"theme with a capital", [](Config& c) { c.Theme = "Blue"; }, "未知主题"},
      {"empty theme", [](Config& c) { c.Theme = ""; }, "未知主题"},
      {"unknown theme", [](Config& c) { c.Theme = "red"; }, "未知主题"},
      // The rule is a literal substring test.
      {"theme spanning two names", [](Config& c) { c.Theme = "blue|purple"; }, ""},
      // 5. the proxy: empty, or an address of a supported kind; the message never
      // repeats the password.
      {"bad theme beats a bad proxy",
       [](Config& c) {
         c.Theme = "red";
         c.Proxy = "ftp://x:1";
       },
       "未知主题"},
      {"no proxy", [](Config& c) { c.Proxy = ""; }, ""},
      {"http proxy", [](Config& c) { c.Proxy = "http://127.0.0.1:3128"; }, ""},
      {"http proxy with credentials and a slash",
       [](Config& c) { c.Proxy = "http://u:secret@proxy.example:8080/"; }, ""},
      {"socks5 proxy on IPv6", [](Config& c) { c.Proxy = "socks5://[::1]:1080"; }, ""},
      {"socks5h proxy in capitals", [](Config& c) { c.Proxy = "SOCKS5H://u:p@h:1"; }, ""},
      {"unsupported scheme", [](Config& c) { c.Proxy = "socks4://h:1080"; },
       "代理地址格式错误: 仅支持 http://、socks5:// 与 socks5h://"},
      {"https proxy", [](Config& c) { c.Proxy = "https://h:443"; },
       "代理地址格式错误: 仅支持 http://、socks5:// 与 socks5h://"},
      {"no scheme", [](Config& c) { c.Proxy = "127.0.0.1:1080"; },
       "代理地址格式错误: 无法识别，应为 http://主机:端口 或 socks5://主机:端口"},
      {"no port", [](Config& c) { c.Proxy = "http://u:secret@h"; },
       "代理地址格式错误: 端口必须为 1 到 65535 的整数"},
      {"port 0", [](Config& c) { c.Proxy = "socks5://h:0"; },
       "代理地址格式错误: 端口必须为 1 到 65535 的整数"},
      {"port 65536", [](Config& c) { c.Proxy = "socks5://h:65536"; },
       "代理地址格式错误: 端口必须为 1 到 65535 的整数"},
      {"no host", [](Config& c) { c.Proxy = "http://:8080"; }, "代理地址格式错误: 缺少主机名"},
      {"a path", [](Config& c) { c.Proxy = "http://h:8080/x"; },
       "代理地址格式错误: 不能包含路径、查询或片段"},
      {"a query", [](Config& c) { c.Proxy = "http://h:8080?a=1"; },
       "代理地址格式错误: 不能包含路径、查询或片段"},
      {"password without user", [](Config& c) { c.Proxy = "http://:secret@h:8080"; },
       "代理地址格式错误: 用户名为空"},
      {"socks5 user without password", [](Config& c) { c.Proxy = "socks5://u@h:1080"; },
       "代理地址格式错误: SOCKS5 的用户名和密码须各为 1 到 255 字节"},
      {"the masked password", [](Config& c) { c.Proxy = "http://u:******@h:8080"; },
       "代理地址格式错误: 请重新输入代理密码"},
      // Not checked.
      {"any accent, level, token, client id, auto-connect",
       [](Config& c) {
         c.Accent = "??";
         c.LogLevel = "loud";
         c.Token = "";
         c.ClientID = "";
         c.AutoConnect = {"nowhere"};
       },
       ""},
  };
  for (const auto& c : cases) {
    Config cfg = Default();
    c.edit(cfg);
    const Config before = cfg;
    Status s = Validate(cfg);
    EXPECT_EQ(cfg, before) << c.name << ": Validate never changes the configuration";
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().text(), c.want) << c.name;
    }
  }
}

TEST(ValidIP, AddressesAndNetworks) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"192.0.2.7", true},
      {"192.0.2.0/24", true},
      {"2001:db8::1", true},
      {"2001:db8::/32", true},
      {"0.0.0.0/0", true},
      {"::/0", true},
      {"::ffff:192.0.2.7", true},
      {"192.0.2.7/32", true},
      {"2001:db8::/128", true},
      {"192.0.2.7/24", true},  // host bits may be set
      {"192.0.2.300", false},
      {"192.0.2", false},
      {"192.0.2.07", false},
      {"192.0.2.0/33", false},
      {"2001:db8::/129", false},
      {"192.0.2.0/", false},
      {"192.0.2.0/024", false},
      {"192.0.2.0/-1", false},
      {"192.0.2.0/2a", false},
      {"/24", false},
      {"", false},
      {" 192.0.2.7", false},
      {"192.0.2.7 ", false},
      {"fe80::1%eth0", false},
      {"[2001:db8::1]", false},
      {"example.net", false},
      {"2001:db8:::1", false},
      {"192.0.2.7:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidIP(c.text), c.valid) << c.text;
  EXPECT_FALSE(ValidIP(std::string_view("192.0.2.7\0", 10)));
}

// ---------------------------------------------------------------- JSON form

TEST(Json, KeysInFieldOrderAndListsNeverNull) {
  Config c = Default();
  c.ClientID = "id";
  c.Servers = {{"a", "A", "a:1"}};
  EXPECT_EQ(json::serialize(ToJSON(c)),
            R"({"token":"","clientId":"id","autoReconnect":true,"autoConnect":[],"theme":"blue",)"
            R"("accent":"blue","logLevel":"info","autostart":false,"proxy":"",)"
            R"("servers":[{"id":"a","name":"A","address":"a:1"}],"blacklist":[],)"
            R"("notifications":true})");
}

TEST(Json, DecodesWhatItEncodes) {
  const Config c = Full();
  auto back = FromJSON(ToJSON(c));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, c);
}

TEST(Json, PrettyPrintsWithTwoBlanksInStoredOrder) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({})", "{}"},
      {R"([])", "[]"},
      {R"("x")", R"("x")"},
      {R"(12)", "12"},
      {R"(null)", "null"},
      {R"({"z":1,"a":[],"m":{}})", "{\n  \"z\": 1,\n  \"a\": [],\n  \"m\": {}\n}"},
      {R"([1,[2,{"k":true}]])", "[\n  1,\n  [\n    2,\n    {\n      \"k\": true\n    }\n  ]\n]"},
      {R"({"q\"uo\\te":"</script>\u0001é"})", "{\n  \"q\\\"uo\\\\te\": \"</script>\\u0001é\"\n}"},
  };
  for (const auto& c : cases) {
    auto v = ParseJSON(c.in);
    ASSERT_TRUE(v.ok()) << c.in;
    EXPECT_EQ(PrettyPrint(*v), c.want) << c.in;
    // What it prints parses back to the same value.
    auto again = ParseJSON(PrettyPrint(*v));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *v);
  }
}

TEST(Json, ParseErrorsCarryTheParsersTextAndOffset) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "incomplete JSON at offset 0"},
      {"{\"a\":1", "incomplete JSON at offset 6"},
      {"{} x", "extra data at offset 3"},
      {"[1,]", "syntax error at offset 3"},
  };
  for (const auto& c : cases) {
    auto v = ParseJSON(c.in);
    ASSERT_FALSE(v.ok()) << c.in;
    EXPECT_EQ(v.error().text(), c.want) << c.in;
  }
}

// ---------------------------------------------------------------- Load

class ConfigFile : public lunvar::test::TempHome {
 protected:
  fs::path file() const { return configHome() / "LunvarDesk" / "config.json"; }
};

TEST_F(ConfigFile, MissingFileGivesTheDefaultsAndWritesNothing) {
  Loaded l = Load(file());
  ASSERT_TRUE(l.status.ok()) << l.status.error().text();
  EXPECT_TRUE(l.notice.empty());
  Config want = Default();
  want.ClientID = l.config.ClientID;
  EXPECT_EQ(l.config, want);
  EXPECT_TRUE(IsLowerHex32(l.config.ClientID));
  EXPECT_FALSE(fs::exists(configHome()));
}

TEST_F(ConfigFile, DecodesOntoTheDefaults) {
  const struct {
    const char* name;
    const char* text;
    std::function<void(Config&)> want;  // applied to Default() with the loaded ClientID
  } cases[] = {
      {"token only", R"({"token":"abc123"})", [](Config& c) { c.Token = "abc123"; }},
      {"null lists read as empty",
       R"({"servers":[{"id":"a","name":"A","address":"a:1"}],"autoConnect":null,"blacklist":null})",
       [](Config& c) {
         c.Servers = {{"a", "A", "a:1"}};
       }},
      {"null texts and flags keep their defaults",
       R"({"theme":null,"autoReconnect":null,"clientId":null})", [](Config&) {}},
      {"unknown keys are ignored", R"({"extra":{"deep":[1,2]},"theme":"dark","Another":null})",
       [](Config& c) { c.Theme = "dark"; }},
      {"keys in any letter case",
       R"({"TOKEN":"t","AutoReconnect":false,"logLEVEL":"warn","BlackList":["192.0.2.1"]})",
       [](Config& c) {
         c.Token = "t";
         c.AutoReconnect = false;
         c.LogLevel = "warn";
         c.Blacklist = {"192.0.2.1"};
       }},
      {"the last spelling wins", R"({"theme":"dark","Theme":"green"})",
       [](Config& c) { c.Theme = "green"; }},
      {"server keys in any case, missing ones empty", R"({"servers":[{"ID":"a","Address":"a:1"}]})",
       [](Config& c) {
         c.Servers = {{"a", "", "a:1"}};
       }},
      {"JSON null as a whole", "null", [](Config&) {}},
      {"white space around", " \n{\"accent\":\"red\"}\n ", [](Config& c) { c.Accent = "red"; }},
      {"a UTF-8 byte-order mark before the text (what Windows editors write)",
       "\xEF\xBB\xBF{\"accent\":\"red\"}", [](Config& c) { c.Accent = "red"; }},
  };
  for (const auto& c : cases) {
    WriteAll(file(), c.text);
    Loaded l = Load(file());
    ASSERT_TRUE(l.status.ok()) << c.name << ": " << l.status.error().text();
    Config want = Default();
    want.ClientID = l.config.ClientID;
    c.want(want);
    EXPECT_EQ(l.config, want) << c.name;
    EXPECT_TRUE(IsLowerHex32(l.config.ClientID)) << c.name;
  }
}

TEST_F(ConfigFile, KeepsAStoredClientIDAndFillsAnEmptyOne) {
  WriteAll(file(), R"({"clientId":"kept"})");
  EXPECT_EQ(Load(file()).config.ClientID, "kept");
  WriteAll(file(), R"({"clientId":""})");
  EXPECT_TRUE(IsLowerHex32(Load(file()).config.ClientID));
  EXPECT_EQ(ReadAll(file()), R"({"clientId":""})") << "not written back";
}

TEST_F(ConfigFile, DecodingErrorsAreWrappedWithTheDecodersText) {
  const struct {
    const char* text;
    const char* decoder;
  } cases[] = {
      {R"({"token":5})", "cannot unmarshal number into field token of type string"},
      {R"({"autoReconnect":"yes"})",
       "cannot unmarshal string into field autoReconnect of type bool"},
      {R"({"autostart":1})", "cannot unmarshal number into field autostart of type bool"},
      {R"({"notifications":"off"})",
       "cannot unmarshal string into field notifications of type bool"},
      {R"({"servers":{}})", "cannot unmarshal object into field servers of type []Server"},
      {R"({"servers":["a:1"]})", "cannot unmarshal string into field servers of type Server"},
      {R"({"servers":[{"id":7}]})", "cannot unmarshal number into field servers.id of type string"},
      {R"({"blacklist":"192.0.2.1"})",
       "cannot unmarshal string into field blacklist of type []string"},
      {R"({"autoConnect":[1]})", "cannot unmarshal number into field autoConnect of type string"},
      {R"([])", "cannot unmarshal array into value of type Config"},
      {R"("text")", "cannot unmarshal string into value of type Config"},
      {"{\"token\":", "incomplete JSON at offset 9"},
      {"", "incomplete JSON at offset 0"},
      {"{'token':'x'}", "syntax error at offset 1"},
  };
  for (const auto& c : cases) {
    WriteAll(file(), c.text);
    Loaded l = Load(file());
    ASSERT_FALSE(l.status.ok()) << c.text;
    const Error& e = l.status.error();
    EXPECT_EQ(e.text(), std::string("配置文件解析失败: ") + c.decoder) << c.text;
    ASSERT_NE(e.cause(), nullptr) << c.text;
    EXPECT_EQ(e.cause()->text(), c.decoder) << c.text;
  }
}

TEST_F(ConfigFile, ValidationAndReadErrorsAreReturned) {
  WriteAll(file(), R"({"servers":[]})");
  Loaded l = Load(file());
  ASSERT_FALSE(l.status.ok());
  EXPECT_EQ(l.status.error().text(), "至少配置一个服务器");

  fs::create_directories(root() / "dir.json");
  l = Load(root() / "dir.json");
  ASSERT_FALSE(l.status.ok());
  EXPECT_EQ(l.status.error().text(),
            "无法读取配置文件 " + (root() / "dir.json").string() + ": 是一个目录，不是普通文件");
}

// ---------------------------------------------------------------- Save

TEST_F(ConfigFile, SaveWritesTheExactText) {
  Config c = Default();
  c.ClientID = "00112233445566778899aabbccddeeff";
  c.Servers = {{"a", "甲 \"A\"", "a.example:1"}, {"b", "B", "[2001:db8::1]:2"}};
  c.Blacklist = {"192.0.2.0/24"};
  c.AutoConnect = {"a"};
  c.Proxy = "http://127.0.0.1:3128";
  ASSERT_TRUE(Save(file(), c).ok());
  EXPECT_EQ(ReadAll(file()),
            "{\n"
            "  \"token\": \"\",\n"
            "  \"clientId\": \"00112233445566778899aabbccddeeff\",\n"
            "  \"autoReconnect\": true,\n"
            "  \"autoConnect\": [\n"
            "    \"a\"\n"
            "  ],\n"
            "  \"theme\": \"blue\",\n"
            "  \"accent\": \"blue\",\n"
            "  \"logLevel\": \"info\",\n"
            "  \"autostart\": false,\n"
            "  \"proxy\": \"http://127.0.0.1:3128\",\n"
            "  \"servers\": [\n"
            "    {\n"
            "      \"id\": \"a\",\n"
            "      \"name\": \"甲 \\\"A\\\"\",\n"
            "      \"address\": \"a.example:1\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"b\",\n"
            "      \"name\": \"B\",\n"
            "      \"address\": \"[2001:db8::1]:2\"\n"
            "    }\n"
            "  ],\n"
            "  \"blacklist\": [\n"
            "    \"192.0.2.0/24\"\n"
            "  ],\n"
            "  \"notifications\": true\n"
            "}");
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

TEST_F(ConfigFile, SaveShapeWithATokenAndEmptyLists) {
  Config c = Full();
  c.Blacklist.clear();
  ASSERT_TRUE(Save(file(), c).ok());
  const std::string text = ReadAll(file());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');
  EXPECT_TRUE(text.starts_with("{\n  \"token\": \"lvp1:")) << text;
  EXPECT_TRUE(text.ends_with(",\n  \"blacklist\": [],\n  \"notifications\": false\n}")) << text;
  EXPECT_EQ(text.find("\t"), std::string::npos);
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

// The names in a folder, sorted.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ConfigFile, SaveMakesPrivateFoldersAndFile) {
  ::umask(022);
  const fs::path nested = root() / "a" / "b" / "config.json";
  ASSERT_TRUE(Save(nested, Default()).ok());
  EXPECT_EQ(Mode(nested), 0600u);
  EXPECT_EQ(Mode(root() / "a"), 0700u);
  EXPECT_EQ(Mode(root() / "a" / "b"), 0700u);
  ASSERT_TRUE(Save(nested, Default()).ok());
  EXPECT_EQ(Mode(nested), 0600u);
  // Only the file and the lock beside it: no temporary file stays.
  EXPECT_EQ(Names(nested.parent_path()),
            (std::vector<std::string>{"config.json", "config.json.lock"}));

  ASSERT_TRUE(Save(file(), Default()).ok());
  EXPECT_EQ(Mode(configHome()), 0700u);
  EXPECT_EQ(Mode(configHome() / "LunvarDesk"), 0700u);
  EXPECT_EQ(Mode(file()), 0600u);
}

TEST_F(ConfigFile, AnExistingConfigurationFolderIsTightened) {
  // Only the file's own folder: the user's folders above keep their mode.
  fs::create_directories(file().parent_path());
  fs::permissions(configHome(), fs::perms(0755));
  fs::permissions(file().parent_path(), fs::perms(0755));
  ASSERT_TRUE(Save(file(), Default()).ok());
  EXPECT_EQ(Mode(file().parent_path()), 0700u);
  EXPECT_EQ(Mode(configHome()), 0755u);
}

TEST_F(ConfigFile, SaveThenLoadGivesTheSameConfiguration) {
  const Config c = Full();
  ASSERT_TRUE(Save(file(), c).ok());
  Loaded l = Load(file());
  ASSERT_TRUE(l.status.ok()) << l.status.error().text();
  EXPECT_TRUE(l.notice.empty());
  EXPECT_EQ(l.config, c);
}

TEST_F(ConfigFile, AFileWithoutTheProxyKeyLoadsWithNoProxy) {
  WriteAll(file(), R"({"token":"t","theme":"dark","servers":[{"id":"a","name":"A","address":"a:1"}]})");
  Loaded l = Load(file());
  ASSERT_TRUE(l.status.ok()) << l.status.error().text();
  EXPECT_EQ(l.config.Proxy, "");
  EXPECT_EQ(l.config.Theme, "dark");
}

TEST_F(ConfigFile, AFileWithABadProxyFailsValidation) {
  WriteAll(file(), R"({"proxy":"socks4://h:1"})");
  Loaded l = Load(file());
  ASSERT_FALSE(l.status.ok());
  EXPECT_EQ(l.status.error().text(), "代理地址格式错误: 仅支持 http://、socks5:// 与 socks5h://");
}

TEST_F(ConfigFile, AFileWithoutTheNotificationsKeyLoadsWithNotificationsOn) {
  fs::create_directories(file().parent_path());
  {
    std::ofstream out(file());
    out << R"({"theme":"dark","notifications":false})";
  }
  ASSERT_FALSE(Load(file()).config.Notifications);
  {
    std::ofstream out(file());
    out << R"({"theme":"dark"})";  // written before the key existed
  }
  Loaded l = Load(file());
  ASSERT_TRUE(l.status.ok()) << l.status.error().text();
  EXPECT_EQ(l.config.Theme, "dark");
  EXPECT_TRUE(l.config.Notifications);
}

TEST_F(ConfigFile, TheTokenIsStoredProtectedAndRecovered) {
  Config c = Default();
  c.Token = "AbCdEf0123456789XyZ";
  ASSERT_TRUE(Save(file(), c).ok());
  const std::string text = ReadAll(file());
  EXPECT_EQ(text.find(c.Token), std::string::npos) << text;
  auto stored = ParseJSON(text);
  ASSERT_TRUE(stored.ok());
  const std::string storedToken(stored->at("token").as_string());
  EXPECT_TRUE(platform::vault::IsProtected(storedToken)) << storedToken;

  Loaded l = Load(file());
  ASSERT_TRUE(l.status.ok());
  EXPECT_EQ(l.config.Token, c.Token);
  EXPECT_TRUE(l.notice.empty());

  // An empty token is written as an empty text.
  c.Token.clear();
  ASSERT_TRUE(Save(file(), c).ok());
  EXPECT_TRUE(ReadAll(file()).starts_with("{\n  \"token\": \"\",\n"));
}

TEST_F(ConfigFile, APlainTokenLoadsAsItIsAndIsProtectedAtTheNextSave) {
  WriteAll(file(), R"({"token":"PlainToken42","theme":"green"})");
  Loaded l = Load(file());
  ASSERT_TRUE(l.status.ok());
  EXPECT_EQ(l.config.Token, "PlainToken42");
  EXPECT_TRUE(l.notice.empty());
  ASSERT_TRUE(Save(file(), l.config).ok());
  EXPECT_EQ(ReadAll(file()).find("PlainToken42"), std::string::npos);
  EXPECT_EQ(Load(file()).config.Token, "PlainToken42");
}

TEST_F(ConfigFile, AnUnrecoverableTokenLoadsEmptyWithANoticeAndNothingElseLost) {
  const Config saved = Full();
  ASSERT_TRUE(Save(file(), saved).ok());
  const std::string text = ReadAll(file());
  Config want = saved;
  want.Token.clear();

  auto check = [&](const char* name, const std::string& reason) {
    Loaded l = Load(file());
    ASSERT_TRUE(l.status.ok()) << name << ": " << l.status.error().text();
    EXPECT_EQ(l.config, want) << name;
    EXPECT_EQ(l.notice, std::string(kTokenLostNotice) + "（" + reason + "）") << name;
    EXPECT_EQ(ReadAll(file()), text) << name << ": Load writes nothing";
  };

  // Another account or machine: no key at all here.
  SetEnv("XDG_DATA_HOME", (root() / "no-key").string());
  check("missing key", "本机没有 Token 密钥: " + (root() / "no-key/LunvarDesk/token.key").string());

  // Another key.
  SetEnv("XDG_DATA_HOME", (root() / "other-key").string());
  ASSERT_TRUE(platform::vault::Protect("x").ok());
  check("other key", "Token 解密失败: 密钥不符或内容已损坏");

  // A damaged or unknown protected text.
  SetEnv("XDG_DATA_HOME", dataHome().string());
  WriteAll(file(), R"({"token":"lvp1:@@@@","theme":"dark"})");
  Loaded l = Load(file());
  ASSERT_TRUE(l.status.ok());
  EXPECT_EQ(l.config.Token, "");
  EXPECT_EQ(l.config.Theme, "dark");
  EXPECT_TRUE(l.notice.starts_with(kTokenLostNotice)) << l.notice;

  // The notice does not hide a validation error of the rest.
  WriteAll(file(), R"({"token":"lvp9:x","theme":"red"})");
  l = Load(file());
  ASSERT_FALSE(l.status.ok());
  EXPECT_EQ(l.status.error().text(), "未知主题");
  EXPECT_EQ(l.notice, std::string(kTokenLostNotice) + "（不支持的 Token 保护版本: lvp9）");
}

TEST_F(ConfigFile, ASaveThatCannotProtectTheTokenWritesNothing) {
  ASSERT_TRUE(Save(file(), Default()).ok());
  const std::string before = ReadAll(file());
  WriteAll(dataHome() / "LunvarDesk" / "token.key", "bad");
  Config c = Default();
  c.Token = "secret";
  Status s = Save(file(), c);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().text().starts_with("无法加密保存 Token: Token 密钥文件无效"))
      << s.error().text();
  EXPECT_EQ(ReadAll(file()), before);
}

// Runs `fn` in a child process without root's right to write anywhere, when
// the test runs as root (CI does); returns the child's result.
bool AsUnprivileged(const std::function<bool()>& fn) {
  if (::geteuid() != 0) return fn();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const uid_t nobody = 65534;
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ConfigFile, AFailedSaveLeavesThePreviousFileByteIdentical) {
  Config previous = Full();
  previous.Token.clear();  // the unprivileged child has no access to the key
  const struct {
    const char* name;
    std::function<void()> arrange;  // after the previous file is written
    std::function<Status()> save;   // the failing save
    std::function<void()> undo;
    std::string error;  // the expected text, or its start
  } cases[] = {
      {"refused by validation", [] {},
       [&] {
         Config c = Full();
         c.Theme = "Blue";
         return Save(file(), c);
       },
       [] {}, "未知主题"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Save(file(), previous).ok());
    const std::string before = ReadAll(file());
    c.arrange();
    Status s = c.save();
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().text(), c.error) << c.name;
    EXPECT_EQ(ReadAll(file()), before) << c.name;
    c.undo();
  }

  // The folder made read-only: the temporary file cannot be created.
  ASSERT_TRUE(Save(file(), previous).ok());
  const std::string before = ReadAll(file());
  // The child may look into the folders and read the file, but not write.
  for (const fs::path& dir : {root(), configHome()}) ::chmod(dir.c_str(), 0755);
  ::chmod(file().c_str(), 0644);
  ::chmod(file().parent_path().c_str(), 0555);
  EXPECT_TRUE(AsUnprivileged([&] {
    Status s = Save(file(), Default());
    return !s.ok() &&
           s.error().text() == "无法锁定配置文件: " + file().string() + ".lock: Permission denied";
  }));
  ::chmod(file().parent_path().c_str(), 0700);
  EXPECT_EQ(ReadAll(file()), before);
  EXPECT_EQ(Names(file().parent_path()),
            (std::vector<std::string>{"config.json", "config.json.lock"}));
}

TEST_F(ConfigFile, ARenameThatFailsRemovesTheTemporaryFile) {
  // The target is a folder that holds something: rename(2) refuses it.
  const fs::path target = root() / "target.json";
  fs::create_directories(target / "inside");
  Status s = Save(target, Default());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "无法写入配置文件 " + target.string() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(Names(root()), (std::vector<std::string>{"home", "target.json", "target.json.lock"}));
}

TEST_F(ConfigFile, AFolderThatCannotBeMadeIsReported) {
  WriteAll(root() / "plain-file", "x");
  const fs::path target = root() / "plain-file" / "LunvarDesk" / "config.json";
  Status s = Save(target, Default());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "无法创建配置目录 " + (root() / "plain-file").string() + ": Not a directory");
  EXPECT_EQ(ReadAll(root() / "plain-file"), "x");
}

// ---------------------------------------------------------------- files that did not load

// The files beside `file` whose name starts with "config.json.unreadable-".
std::vector<fs::path> Kept(const fs::path& file) {
  std::vector<fs::path> kept;
  const std::string prefix = file.filename().string() + ".unreadable-";
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    if (e.path().filename().string().starts_with(prefix)) kept.push_back(e.path());
  }
  return kept;
}

TEST_F(ConfigFile, AFileThatDidNotLoadIsKeptBesideItselfBeforeTheNextSave) {
  const std::string big = R"({"token":"t","theme":"dark")" + std::string(1u << 20, ' ') + "}";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", R"({"token":"Tok3n","servers":[{"id":"a","name":"A","address":"a:1"}])"},
      {"fails validation", R"({"token":"Tok3n","theme":"Blue"})"},
      {"larger than 1 MiB", big},
  };
  for (const auto& c : cases) {
    fs::remove_all(file().parent_path());
    WriteAll(file(), c.text);
    ASSERT_FALSE(Load(file()).status.ok()) << c.name;

    std::string notice;
    ASSERT_TRUE(Save(file(), Default(), &notice).ok()) << c.name;
    const auto kept = Kept(file());
    ASSERT_EQ(kept.size(), 1u) << c.name;
    EXPECT_EQ(ReadAll(kept[0]), c.text) << c.name << ": the user's file, byte for byte";
    EXPECT_EQ(notice, "原配置文件未能加载，已保留为 " + kept[0].string() + "；新的设置已写入 " +
                          file().string())
        << c.name;
    EXPECT_TRUE(Load(file()).status.ok()) << c.name;

    // Said once: the next save replaces a file that loads, silently.
    ASSERT_TRUE(Save(file(), Default(), &notice).ok()) << c.name;
    EXPECT_EQ(notice, "") << c.name;
    EXPECT_EQ(Kept(file()).size(), 1u) << c.name;
  }
}

TEST_F(ConfigFile, AFileThatLoadsIsReplacedWithoutACopy) {
  Config c = Full();
  c.Token.clear();
  ASSERT_TRUE(Save(file(), c).ok());
  std::string notice = "stale";
  ASSERT_TRUE(Save(file(), Default(), &notice).ok());
  EXPECT_EQ(notice, "");
  EXPECT_TRUE(Kept(file()).empty());
}

TEST_F(ConfigFile, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
  fs::create_directories(file().parent_path());
  const std::string body = R"({"theme":"dark"})";
  const fs::path exact = root() / "exact.json";
  WriteAll(exact, body + std::string((1u << 20) - body.size(), ' '));
  Loaded l = Load(exact);
  ASSERT_TRUE(l.status.ok()) << l.status.error().text();
  EXPECT_EQ(l.config.Theme, "dark");

  const fs::path over = root() / "over.json";
  WriteAll(over, body + std::string((1u << 20) - body.size() + 1, ' '));
  const fs::path fifo = root() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = root() / "zero.json";
  fs::create_symlink("/dev/zero", zero);
  const struct {
    fs::path path;
    std::string reason;
  } cases[] = {
      {over, "超过 1 MB"},
      {fifo, "是命名管道，不是普通文件"},  // read without waiting for a writer
      {zero, "是设备文件，不是普通文件"},
  };
  for (const auto& c : cases) {
    Loaded bad = Load(c.path);
    ASSERT_FALSE(bad.status.ok()) << c.path;
    EXPECT_EQ(bad.status.error().text(), "无法读取配置文件 " + c.path.string() + ": " + c.reason);
  }
}

// Runs `fn` in `n` child processes at once; true when every child returned true.
bool InChildren(int n, const std::function<bool(int)>& fn) {
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) ::_exit(fn(i) ? 0 : 1);
    pids.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok;
}

TEST_F(ConfigFile, SavesFromSeveralProcessesNeverTearTheFile) {
  // Files of different lengths, so that a mix of two shows as invalid JSON.
  Config longer = Full();
  longer.Token.clear();
  for (int i = 0; i < 40; ++i) longer.Blacklist.push_back("192.0.2." + std::to_string(i));
  const Config shorter = Default();
  ASSERT_TRUE(Save(file(), shorter).ok());
  EXPECT_TRUE(InChildren(3, [&](int child) {
    bool ok = true;
    for (int i = 0; i < 60; ++i) {
      if (child == 2) {
        ok = Load(file()).status.ok() && ok;  // a reader sees one whole file or the other
      } else {
        ok = Save(file(), (i + child) % 2 ? longer : shorter).ok() && ok;
      }
    }
    return ok;
  }));
  EXPECT_TRUE(Load(file()).status.ok());
  EXPECT_EQ(Names(file().parent_path()),
            (std::vector<std::string>{"config.json", "config.json.lock"}));
}

TEST_F(ConfigFile, ASaveRemovesTheTemporaryFilesOfKilledSaves) {
  ASSERT_TRUE(Save(file(), Default()).ok());
  const fs::path dir = file().parent_path();
  for (const char* name :
       {"config.json.0123456789abcdef.tmp", "config.json.tmp", "config.json.bak.tmp",
        "config.json.0123456789ABCDEF.tmp", "other.tmp"}) {
    WriteAll(dir / name, "partial");
  }
  ASSERT_TRUE(Save(file(), Default()).ok());
  EXPECT_EQ(Names(dir),
            (std::vector<std::string>{"config.json", "config.json.0123456789ABCDEF.tmp",
                                      "config.json.bak.tmp", "config.json.lock", "other.tmp"}));
}

TEST_F(ConfigFile, AFullDiskLeavesThePreviousFileAndNoTemporaryOne) {
  ASSERT_TRUE(Save(file(), Default()).ok());
  const std::string before = ReadAll(file());
  // A process that may not write one byte more, as on a full disk.
  EXPECT_TRUE(InChildren(1, [&](int) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
    Status s = Save(file(), Default());
    return !s.ok() &&
           s.error().text() == "无法写入配置文件 " + file().string() + ": File too large";
  }));
  EXPECT_EQ(ReadAll(file()), before);
  EXPECT_EQ(Names(file().parent_path()),
            (std::vector<std::string>{"config.json", "config.json.lock"}));
}

}  // namespace
}  // namespace lunvar::config
