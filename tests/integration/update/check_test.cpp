#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/build_settings.hpp"
#include "devserver/mgmt/mgmt_server.hpp"
#include "integration/http/loopback.hpp"
#include "update/check.hpp"

namespace lunvar::update {
namespace {

using devserver::CheckVersionPath;
using devserver::MgmtServer;
using devserver::PackageRecord;
using devserver::Reply;
using devserver::VersionReply;

class VersionCheck : public testing::Test {
 protected:
  test::ScopedEnv env;
  test::TempDir dir;
  MgmtServer server{{.caCertFile = dir.path() / "ca.pem"}};
  Timings timings = Timings{}.Scaled(0.01);
  http::Client client = newVersionClient(timings);

  void SetUp() override {
    env.Set("SSL_CERT_FILE", (dir.path() / "ca.pem").string());
    env.Set("LUNVAR_API_HOST", server.Host());
  }
};

PackageRecord Pkg(std::string version, std::string type = "manual", std::string os = "linux",
                  std::string arch = "amd64", std::string appId = "") {
  return {.appId = std::move(appId),
          .os = std::move(os),
          .arch = std::move(arch),
          .version = std::move(version),
          .upgradeType = std::move(type),
          .pkgUrl = "https://dl.example/lunvar-desk_1.0.1_amd64.deb",
          .pkgHash = "00"};
}

Reply Raw(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Ok(std::vector<PackageRecord> packages) {
  return VersionReply(200, "ok", packages);
}

TEST_F(VersionCheck, Table) {
  struct Case {
    const char* name;
    std::string clientVersion;
    std::string token;
    Reply reply;
    std::string offered;  // version of the package offered; empty: none
    std::string mode;
    std::string error;  // exact text, or a prefix ending in ": "
    bool business = false;
    bool requested = true;
  };
  const std::string other = std::string(build::AppID) + "_other";
  const Case cases[] = {
      {"newer patch, AUTO in capitals", "1.0.0", "tok", Ok({Pkg("1.0.1", "AUTO")}), "1.0.1",
       "auto"},
      {"fourth field wins", "1.0.0", "tok", Ok({Pkg("1.0.0.1")}), "1.0.0.1", "manual"},
      {"same version", "1.0.0", "tok", Ok({Pkg("1.0.0")}), "", ""},
      {"client fourth field ahead", "1.0.0.2", "tok", Ok({Pkg("1.0.0")}), "", ""},
      {"older package", "1.2.0", "tok", Ok({Pkg("1.1.9")}), "", ""},
      {"fields compare as numbers", "1.9.0", "tok", Ok({Pkg("1.10.0")}), "1.10.0", "manual"},
      {"pre-release client", "1.0.0-beta", "tok", Ok({Pkg("1.0.0")}), "1.0.0", "manual"},
      {"build metadata is not a pre-release", "1.0.0+build-7", "tok", Ok({Pkg("1.0.0")}), "", ""},
      {"empty upgradeType", "1.0.0", "tok", Ok({Pkg("1.0.1", "")}), "1.0.1", "manual"},
      {"unknown upgradeType", "1.0.0", "tok", Ok({Pkg("1.0.1", "force")}), "1.0.1", "manual"},
      {"never in any case", "1.0.0", "tok", Ok({Pkg("1.0.1", "NeVeR")}), "1.0.1", "never"},
      {"first candidate is the second package", "1.0.0", "tok",
       Ok({Pkg("9.0.0", "auto", "windows"), Pkg("1.0.1", "auto", "LINUX", "X86_64")}), "1.0.1",
       "auto"},
      {"x64 is a candidate", "1.0.0", "tok", Ok({Pkg("1.0.1", "auto", "linux", "x64")}), "1.0.1",
       "auto"},
      {"no candidate", "1.0.0", "tok",
       Ok({Pkg("2.0.0", "auto", "linux", "arm64"), Pkg("2.0.0", "auto", "darwin")}), "", ""},
      {"no packages", "1.0.0", "tok", Raw(200, R"({"code":200,"msg":"ok","data":null})"), "", ""},
      {"own appId accepted", "1.0.0", "tok",
       Ok({Pkg("1.0.1", "auto", "linux", "amd64", std::string(build::AppID))}), "1.0.1", "auto"},
      {"another client's package", "1.0.0", "tok",
       Ok({Pkg("1.0.1", "auto", "linux", "amd64", other), Pkg("1.0.2")}), "", "",
       "checkVersion 返回了其他客户端的安装包"},
      {"unreadable first candidate decides", "1.0.0", "tok", Ok({Pkg("1.0.1-rc"), Pkg("2.0.0")}),
       "", ""},
      {"two-field client version", "1.0", "tok", Ok({Pkg("2.0.0")}), "", "",
       "无法识别当前客户端版本 \"1.0\"", false, false},
      {"blank token", "1.0.0", " \t ", Ok({Pkg("2.0.0")}), "", "", "", false, false},
      {"business error", "1.0.0", "tok", VersionReply(401, "Token 无效", {}), "", "",
       "checkVersion 接口返回 401：Token 无效（请检查 Token 是否正确）", true},
      {"HTTP 500", "1.0.0", "tok", Raw(500, "oops"), "", "", "checkVersion 返回 HTTP 500"},
      {"HTTP 204 with an empty body", "1.0.0", "tok", Raw(204, ""), "", "",
       "checkVersion 返回内容无法解析: "},
      {"body null", "1.0.0", "tok", Raw(200, "null"), "", "", "checkVersion 返回内容无法解析"},
      {"body not JSON", "1.0.0", "tok", Raw(200, "<html>"), "", "",
       "checkVersion 返回内容无法解析: "},
      {"code of the wrong type", "1.0.0", "tok", Raw(200, R"({"code":"200"})"), "", "",
       "checkVersion 返回内容无法解析: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    server.SetVersionAnswer(c.reply);
    auto r = check({}, client, c.token, c.clientVersion);
    EXPECT_EQ(server.RequestsTo(CheckVersionPath).size(), c.requested ? 1u : 0u);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      if (c.error.back() == ' ') {
        EXPECT_THAT(r.error().text(), testing::StartsWith(c.error));
        EXPECT_GT(r.error().text().size(), c.error.size());
      } else {
        EXPECT_EQ(r.error().text(), c.error);
      }
      EXPECT_EQ(r.error().Has(ErrorKind::Business), c.business);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    if (c.offered.empty()) {
      EXPECT_FALSE(r->has_value()) << (*r)->Version;
      continue;
    }
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->Version, c.offered);
    EXPECT_EQ((*r)->Mode, c.mode);
  }
}

TEST_F(VersionCheck, OfferedPackageKeepsTheOtherFieldsAsReceived) {
  PackageRecord p = Pkg("1.0.1", "Auto", "Linux", "AMD64");
  p.pkgUrl = "https://dl.example/Lunvar-1.0.1.DEB?sig=x";
  p.pkgHash = "ABCDEF";
  server.SetVersionAnswer(Ok({p}));
  auto r = check({}, client, "tok", "1.0.0");
  ASSERT_TRUE(r.ok() && r->has_value());
  const Package& got = **r;
  EXPECT_EQ(got.OS, "Linux");
  EXPECT_EQ(got.Arch, "AMD64");
  EXPECT_EQ(got.URL, "https://dl.example/Lunvar-1.0.1.DEB?sig=x");
  EXPECT_EQ(got.Hash, "ABCDEF");
  EXPECT_EQ(got.Mode, "auto");
}

TEST_F(VersionCheck, SendsTheExactRequest) {
  for (const Platform* platform : {&BuildPlatform(), &WindowsPlatform()}) {
    SCOPED_TRACE(platform->os);
    server.ClearRequests();
    ASSERT_TRUE(check({}, client, "  my token\t", "1.02.3.9-beta", {.platform = platform}).ok());
    auto seen = server.RequestsTo(CheckVersionPath);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].query, "");
    EXPECT_EQ(seen[0].body, std::string(R"({"app_id":")") + std::string(build::AppID) +
                                R"(","app_version":"1.2.3","tags":{"arch":")" +
                                std::string(platform->arch) + R"(","os":")" +
                                std::string(platform->os) + R"("},"user_id":"my token"})");
    EXPECT_EQ(seen[0].Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(seen[0].Header("user_id"), build::UpdateKey);
    EXPECT_EQ(seen[0].Header("User-Agent"), "");
    EXPECT_EQ(seen[0].Header("Host"), server.Host());
  }
  EXPECT_EQ(BuildPlatform().os, "linux");
}

TEST_F(VersionCheck, FollowsARedirectToTheAnswer) {
  Reply moved;
  moved.status = 302;
  moved.location = "/moved/checkVersion";
  server.SetVersionAnswer(moved);
  server.SetRoute("/moved/checkVersion", Ok({Pkg("1.0.1")}));
  auto r = check({}, client, "tok", "1.0.0");
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(server.RequestsTo("/moved/checkVersion").size(), 1u);
}

TEST_F(VersionCheck, RedirectsNeverCarryTheTokenInClearOrToAnotherOrigin) {
  MgmtServer plain{{.tls = false}};
  const std::string token = "Secr3tTok";
  // The substitute's certificate covers 127.0.0.1 and localhost: two origins of one server.
  const std::string otherOrigin = "https://localhost:" + std::to_string(server.port());
  struct Case {
    const char* name;
    int status;
    std::string location;
    std::string error;         // empty: the answer arrives
    std::string answeredBody;  // what the final request carried
  };
  const Case cases[] = {
      {"302 to plain http", 302, plain.BaseURL() + "/answer", "检查更新不能从 HTTPS 重定向到 HTTP",
       ""},
      {"307 to plain http", 307, plain.BaseURL() + "/answer", "检查更新不能从 HTTPS 重定向到 HTTP",
       ""},
      {"307 to another origin", 307, otherOrigin + "/answer",
       "refusing to send the request body to another origin", ""},
      {"308 to another origin", 308, otherOrigin + "/answer",
       "refusing to send the request body to another origin", ""},
      {"307 on the same origin keeps the body", 307, "/answer", "", "token"},
      {"302 to another origin becomes a GET without the body", 302, otherOrigin + "/answer", "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    plain.ClearRequests();
    Reply moved;
    moved.status = c.status;
    moved.location = c.location;
    server.SetVersionAnswer(moved);
    server.SetRoute("/answer", Ok({Pkg("1.0.1")}));
    plain.SetRoute("/answer", Ok({Pkg("1.0.1")}));
    auto r = check({}, client, token, "1.0.0");
    EXPECT_TRUE(plain.Requests().empty());
    auto answered = server.RequestsTo("/answer");
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().text(), testing::EndsWith(c.error));
      EXPECT_THAT(r.error().text(), testing::Not(testing::HasSubstr(token)));
      EXPECT_TRUE(answered.empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(answered.size(), 1u);
    if (c.answeredBody.empty()) {
      EXPECT_EQ(answered[0].method, "GET");
      EXPECT_EQ(answered[0].body, "");
    } else {
      EXPECT_EQ(answered[0].method, "POST");
      EXPECT_THAT(answered[0].body, testing::HasSubstr(token));
    }
  }
}

TEST_F(VersionCheck, CancellationAndTimeOutAreTheClientsErrors) {
  Reply late = Ok({});
  late.delay = std::chrono::hours(1);
  server.SetVersionAnswer(late);

  auto timedOut = check({}, client, "tok", "1.0.0");
  ASSERT_FALSE(timedOut.ok());
  EXPECT_TRUE(timedOut.error().Has(ErrorKind::Timeout)) << timedOut.error().text();

  CancelToken cancel;
  std::promise<void> arrived;
  server.OnRequest([&](const devserver::RecordedRequest&) { arrived.set_value(); });
  std::thread canceller([&] {
    arrived.get_future().wait();
    cancel.Cancel();
  });
  auto cancelled = check(cancel, newVersionClient(Timings{}), "tok", "1.0.0");
  canceller.join();
  server.OnRequest(nullptr);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Has(ErrorKind::Canceled)) << cancelled.error().text();
}

}  // namespace
}  // namespace lunvar::update
