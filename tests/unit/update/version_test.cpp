/*
 * Runs tables of literal inputs through the update check's text steps: reading versions, quoting
 * text, building the request body, decoding the answer and choosing a package from it. The tests
 * share no state and touch neither network nor disk. Failure texts are compared as well as
 * results, some of them word for word, so a reworded message shows up here. Package choice is
 * tried with a Linux-style and a Windows platform, the former left out of Windows builds.
 */
#include <gtest/gtest.h>

#include "update/check.hpp"
#include "update/text.hpp"

namespace lunvar::update {
namespace {

// A version has two to four numeric fields split by dots. Blanks and a plus sign around a number
// are accepted, and "-0" reads as 0, but a negative field, an empty one, trailing letters or a
// number above 2147483647 fails the whole text.
TEST(ParseVersion, Table) {
  struct Case {
    const char* text;
    bool ok;
    std::array<int, 4> fields;
  };
  const Case cases[] = {
      {"1.0", true, {1, 0, -1, -1}},
      {"1.2.3", true, {1, 2, 3, -1}},
      {"1.2.3.4", true, {1, 2, 3, 4}},
      {" 1 . 02 .\t3 ", true, {1, 2, 3, -1}},
      {"+1.2.3", true, {1, 2, 3, -1}},
      {"-0.1", true, {0, 1, -1, -1}},
      {"2147483647.0", true, {2147483647, 0, -1, -1}},
      {"\xE3\x80\x80"
       "1.2\xC2\xA0",
       true,
       {1, 2, -1, -1}},  // Unicode blanks around fields
      {"1", false, {-1, -1, -1, -1}},
      {"1.2.3.4.5", false, {-1, -1, -1, -1}},
      {"", false, {-1, -1, -1, -1}},
      {"1..3", false, {-1, -1, -1, -1}},
      {"1.-2.3", false, {-1, -1, -1, -1}},
      {"2147483648.0", false, {-1, -1, -1, -1}},
      {"99999999999999999999.0", false, {-1, -1, -1, -1}},
      {"1.0.1-rc", false, {-1, -1, -1, -1}},
      {"1.0x", false, {-1, -1, -1, -1}},
      {"1.+", false, {-1, -1, -1, -1}},
      {"v1.0", false, {-1, -1, -1, -1}},
  };
  for (const Case& c : cases) {
    // The rows share the same assertion lines, so the trace is what tells which input failed.
    SCOPED_TRACE(c.text);
    ParsedVersion v = parseVersion(c.text);
    EXPECT_EQ(v.ok, c.ok);
    // Compared for refused rows too: "1.2.3.4.5" must not leave the four numbers it had already
    // read behind.
    EXPECT_EQ(v.fields, c.fields);
  }
}

// At least three fields are needed here. The first of "-" and "+" starts the suffix, and only "-"
// marks a prerelease: "1.0.0+build-7" is a release because its hyphen comes after the plus.
// Numbers are written back without leading zeros, so "1.02.3" becomes "1.2.3".
TEST(ClientVersion, CutsTheSuffixAndReportsUnreadableVersions) {
  struct Case {
    const char* text;
    const char* appVersion;  // nullptr: an error
    bool prerelease;
    // Unlike in ParsedVersion, a missing fourth field reads as 0 here, not -1.
    int fourth;
  };
  const Case cases[] = {
      {"1.0.0", "1.0.0", false, 0},         {"1.02.3", "1.2.3", false, 0},
      {"1.0.0.2", "1.0.0", false, 2},       {"1.0.0-beta", "1.0.0", true, 0},
      {"1.0.0+build-7", "1.0.0", false, 0}, {"1.0.0-rc+b", "1.0.0", true, 0},
      {"1.0", nullptr, false, 0},           {"one", nullptr, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseClientVersion(c.text);
    if (c.appVersion == nullptr) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().text(), std::string("无法识别当前客户端版本 \"") + c.text + "\"");
      continue;
    }
    // Has to stop the test, since the lines below read through `v`.
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(v->appVersion, c.appVersion);
    EXPECT_EQ(v->prerelease, c.prerelease);
    EXPECT_EQ(v->fields[3], c.fourth);
  }
}

TEST(Quote, EscapesLikeAQuotedStringLiteral) {
  EXPECT_EQ(Quote("1.0"), "\"1.0\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("x\ny\t\x01"), "\"x\\ny\\t\\x01\"");
  // The Chinese characters are valid UTF-8 and stay as they are; the lone byte 0xff is not and
  // becomes a two-digit hex escape.
  EXPECT_EQ(Quote("版本\xff"), "\"版本\\xff\"");
}

// Only "auto" and "never" are recognised, in any case. Everything else falls back to "manual", and
// blanks are not trimmed first, so " auto" is manual.
TEST(NormalizeMode, Table) {
  // The first element spells out std::pair because the list's element type is deduced from it
  // alone; the bare braces that follow convert to that type.
  for (auto [in, out] : {std::pair{"AUTO", "auto"},
                         {"auto", "auto"},
                         {"Never", "never"},
                         {"NEVER", "never"},
                         {"manual", "manual"},
                         {"", "manual"},
                         {"force", "manual"},
                         {" auto", "manual"}}) {
    EXPECT_EQ(NormalizeMode(in), out) << in;
  }
}

TEST(CheckRequestBody, KeysInTheServiceOrderAndTheTokenTrimmed) {
  // The body is compared byte for byte, so the order of the keys counts as well as their values.
  // The token loses its outer blanks, while the quote inside it is escaped.
  EXPECT_EQ(CheckRequestBody("lunvar_client_desk", "1.0.0", WindowsPlatform(), " \ttok\"en \n"),
            R"({"app_id":"lunvar_client_desk","app_version":"1.0.0",)"
            R"("tags":{"arch":"amd64","os":"windows"},"user_id":"tok\"en"})");
}

// Keys match in any case, unknown keys are skipped and a null leaves the default value. A null
// inside the package list still counts as an entry, hence two packages for [null,{"os":null}].
TEST(DecodeCheckAnswer, Table) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: decodes
    std::int64_t code;
    std::size_t packages;
  };
  const Case cases[] = {
      {R"({"code":200,"msg":"ok","data":{"packages":[{"os":"linux"}]}})", nullptr, 200, 1},
      {R"({"CODE":401,"Msg":"bad","DATA":{"Packages":[]},"extra":[1,{}]})", nullptr, 401, 0},
      {R"({"code":null,"msg":null,"data":null})", nullptr, 0, 0},
      {R"({"code":200,"data":{"packages":[null,{"os":null}]}})", nullptr, 200, 2},
      {"null", "checkVersion 返回内容无法解析", 0, 0},
      {"", "checkVersion 返回内容无法解析: json: ", 0, 0},
      {"{", "checkVersion 返回内容无法解析: json: ", 0, 0},
      {"[]", "checkVersion 返回内容无法解析: json: cannot unmarshal array", 0, 0},
      {R"({"code":"200"})",
       "checkVersion 返回内容无法解析: json: cannot unmarshal string into field code", 0, 0},
      {R"({"code":200.5})", "checkVersion 返回内容无法解析: json: cannot unmarshal number", 0, 0},
      {R"({"code":200,"data":{"packages":{}}})",
       "checkVersion 返回内容无法解析: json: cannot unmarshal object into field data.packages", 0,
       0},
      {R"({"code":200,"data":{"packages":[{"version":1}]}})",
       "checkVersion 返回内容无法解析: json: cannot unmarshal number into field "
       "data.packages.version",
       0, 0},
      {R"({"code":200} x)", "checkVersion 返回内容无法解析: json: ", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = DecodeCheckAnswer(c.body);
    if (c.error != nullptr) {
      ASSERT_FALSE(r.ok());
      // rfind with position 0 matches only at the start, so a row need not spell out the parser's
      // full detail.
      EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
      // This bare message is the beginning of all the other ones, so the prefix check alone would
      // also accept a text with details after it.
      if (std::string_view(c.error) == "checkVersion 返回内容无法解析") {
        EXPECT_EQ(r.error().text(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->packages.size(), c.packages);
  }
}

TEST(DecodeCheckAnswer, ReadsEveryPackageField) {
  auto r = DecodeCheckAnswer(
      R"({"code":200,"msg":"成功","data":{"packages":[{"appId":"a","OS":"Linux","arch":"X64",)"
      R"("version":"1.2.3","upgradeType":"AUTO","pkgUrl":"https://h/p.exe","pkgHash":"ab"}]}})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->msg, "成功");
  ASSERT_EQ(r->packages.size(), 1u);
  const Package& p = r->packages[0];
  EXPECT_EQ(p.AppID, "a");
  EXPECT_EQ(p.OS, "Linux");
  EXPECT_EQ(p.Arch, "X64");
  EXPECT_EQ(p.Version, "1.2.3");
  EXPECT_EQ(p.Mode, "AUTO");  // normalised only when offered
  EXPECT_EQ(p.URL, "https://h/p.exe");
  EXPECT_EQ(p.Hash, "ab");
}

TEST(SelectPackage, OnLinuxACandidateNamesADebianPackage) {
  auto client = ParseClientVersion("1.0.0");
  ASSERT_TRUE(client.ok());
  const auto pkg = [](std::string url, std::string version) {
    return Package{.OS = "linux", .Arch = "amd64", .Version = version, .URL = url};
  };
  // The order matters: the two 9.0.0 entries would win if their addresses were accepted, and 2.0.0
  // must lose to 1.0.1 because the first candidate is taken, not the newest.
  const std::vector<Package> packages = {
      pkg("https://h/dl/setup.exe", "9.0.0"),         // not a package of this system
      pkg("https://h/dl/setup.deb/", "9.0.0"),        // names no file
      pkg("https://h/dl/lunvar.DEB?sig=1", "1.0.1"),  // the first candidate
      pkg("https://h/dl/later.deb", "2.0.0"),
  };
#if !defined(_WIN32)  // the Windows build's own platform is WindowsPlatform
  auto linux = SelectPackage(packages, *client, BuildPlatform(), "lunvar_client_desk");
  // Two separate things: the selection did not fail, and it found a package. A result that is fine
  // but empty would mean there is nothing to offer.
  ASSERT_TRUE(linux.ok() && linux->has_value());
  EXPECT_EQ((*linux)->URL, "https://h/dl/lunvar.DEB?sig=1");
  EXPECT_EQ(BuildPlatform().packageExtension, ".deb");
#endif

  std::vector<Package> windows = packages;
  // Relabelled so that the entries match WindowsPlatform; the same list then yields its very first
  // entry.
  for (Package& p : windows) p.OS = "windows";
  auto any = SelectPackage(windows, *client, WindowsPlatform(), "lunvar_client_desk");
  ASSERT_TRUE(any.ok() && any->has_value());
  EXPECT_EQ((*any)->URL, "https://h/dl/setup.exe");  // Windows packages: any address
}

TEST(BusinessError, TextAndKind) {
  Error e = BusinessError{401, "token 无效"}.ToError();
  EXPECT_EQ(e.text(), "checkVersion 接口返回 401：token 无效（请检查 Token 是否正确）");
  // Wrapping puts text in front but must keep the kind, which callers can then still ask for.
  EXPECT_TRUE(Error::Wrap("检查更新失败：", e).Has(ErrorKind::Business));
}

TEST(TrimSpace, UnicodeBlanks) {
  EXPECT_EQ(TrimSpace("  a b \t\r\n"), "a b");
  EXPECT_EQ(TrimSpace("\xE3\x80\x80token\xE2\x80\x83"), "token");  // U+3000, U+2003
  EXPECT_EQ(TrimSpace("\xC2\xA0\xC2\x85"), "");
  EXPECT_EQ(TrimSpace("中文"), "中文");
  EXPECT_EQ(TrimSpace("x\xE3\x80"), "x\xE3\x80");  // a cut sequence is not a blank
}

}  // namespace
}  // namespace lunvar::update
