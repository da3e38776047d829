#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "integration/http/loopback.hpp"
#include "update/download.hpp"

namespace lunvar::update {
namespace {

TEST(InstallerFileName, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/dl/Setup-1.2.EXE?sig=a/b.exe", "Setup-1.2.EXE"},
      {"https://h/dl/setup.exe#frag", "setup.exe"},
      {"https://h/dl/Setup%201.exe", "Setup 1.exe"},
      {"https://h/dl/%E5%AE%89%E8%A3%85.exe", "安装.exe"},
      {"https://h/dl/..%2Fevil.exe", "evil.exe"},  // only the last element is ever used
      {"https://h/dl/", "lunvar-update.exe"},
      {"https://h/dl/setup.exe/", "lunvar-update.exe"},
      {"https://h/dl/setup.zip", "lunvar-update.exe"},
      {"https://h/dl/setup.exe.zip", "lunvar-update.exe"},
      {"https://h/dl/setup", "lunvar-update.exe"},
      {"https://h", "lunvar-update.exe"},
      {"https://h/", "lunvar-update.exe"},
      {"https://h/a:b.exe", "lunvar-update.exe"},
      {"https://h/a%3Cb.exe", "lunvar-update.exe"},
      {"https://h/a%22b.exe", "lunvar-update.exe"},
      {"https://h/a%5Cb.exe", "lunvar-update.exe"},
      {"https://h/a%7Cb.exe", "lunvar-update.exe"},
      {"https://h/a%2Ab.exe", "lunvar-update.exe"},
      {"https://h/a%3Fb.exe", "lunvar-update.exe"},
      {"https://h/a%0Ab.exe", "lunvar-update.exe"},
      {"https://h/a%1Fb.exe", "lunvar-update.exe"},
      {"https://h/a%00.exe", "lunvar-update.exe"},
  };
  for (auto [address, name] : cases) {
    EXPECT_EQ(InstallerFileName(address, ".exe"), name) << address;
  }
}

TEST(InstallerFileName, DebianPackagesKeepTheirRealName) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/pool/lunvar-desk_1.0.1_amd64.deb", "lunvar-desk_1.0.1_amd64.deb"},
      {"https://h/dl/Lunvar%201.0.1.DEB?sig=a/b.deb", "Lunvar 1.0.1.DEB"},
      {"https://h/dl/it's.deb", "it's.deb"},
      {"https://h/dl/setup.exe", "lunvar-update.deb"},
      {"https://h/dl/setup.deb/", "lunvar-update.deb"},
      {"https://h/dl/setup.deb.gz", "lunvar-update.deb"},
      {"https://h/dl/a%0A.deb", "lunvar-update.deb"},
  };
  for (auto [address, name] : cases) {
    EXPECT_EQ(InstallerFileName(address, ".deb"), name) << address;
    EXPECT_EQ(PackageFileName(address, ".deb").has_value(),
              name != std::string("lunvar-update.deb"))
        << address;
  }
  EXPECT_EQ(DefaultInstallerName(".deb"), "lunvar-update.deb");
}

TEST(NormalizeDownloadAddress, AcceptsOnlyAbsoluteWebAddresses) {
  const std::pair<const char*, const char*> accepted[] = {
      {"https://h.example/a.exe", "https://h.example/a.exe"},
      {"HTTP://h.example:8080/a.exe?x=1#f", "http://h.example:8080/a.exe?x=1"},
      {"http://[::1]/a.exe", "http://[::1]/a.exe"},
  };
  for (auto [in, out] : accepted) {
    auto r = NormalizeDownloadAddress(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_EQ(*r, out);
  }
  for (const char* bad :
       {"ftp://h.example/a.exe", "file:///tmp/a.exe", "https:///a.exe", "https:/a.exe",
        "//h.example/a.exe", "/a.exe", "", "https://user:pw@h.example/a.exe",
        "https://user@h.example/a.exe", "https://@h.example/a.exe", "https://h.example/a b.exe"}) {
    auto r = NormalizeDownloadAddress(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), "更新包缺少有效的 HTTP 或 HTTPS 下载地址");
  }
}

TEST(DownloadRedirectPolicy, Table) {
  const std::string ok;
  const std::string bad = "无效的更新下载重定向";
  const std::string down = "更新下载不能从 HTTPS 重定向到 HTTP";
  auto chain = [](std::size_t n, const char* url) { return std::vector<std::string>(n, url); };
  struct Case {
    const char* target;
    std::vector<std::string> via;
    std::string error;
  };
  const Case cases[] = {
      {"https://b/x", chain(1, "https://a/x"), ok},
      {"https://b/x", chain(1, "http://a/x"), ok},
      {"http://b/x", chain(1, "http://a/x"), ok},
      {"http://b/x", chain(1, "https://a/x"), down},
      {"HTTP://b/x", chain(1, "https://a/x"), down},
      {"https://b/x", chain(9, "https://a/x"), ok},
      {"https://b/x", chain(10, "https://a/x"), bad},
      {"ftp://b/x", chain(1, "https://a/x"), bad},
      {"https:///x", chain(1, "https://a/x"), bad},
      {"https://u:p@b/x", chain(1, "https://a/x"), bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.target << " after " << c.via.size());
    Status s = DownloadRedirectPolicy(c.target, c.via);
    EXPECT_EQ(s.ok() ? std::string() : s.error().text(), c.error);
  }
}

TEST(ProgressWriter, ReportsRisingWholePercentagesOrMinusOneOnce) {
  test::TempDir dir;
  for (std::int64_t total : {std::int64_t{1000}, std::int64_t{-1}, std::int64_t{0}}) {
    SCOPED_TRACE(total);
    const auto path = dir.path() / "out";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<int> reports;
    progressWriter writer(fd, total, [&](int p) { reports.push_back(p); });
    const std::string block(7, 'x');
    std::size_t sent = 0;
    while (sent < 1000) {
      auto n =
          writer.Write(std::string_view(block).substr(0, std::min<std::size_t>(7, 1000 - sent)));
      ASSERT_TRUE(n.ok());
      sent += *n;
    }
    ::close(fd);
    EXPECT_EQ(writer.written(), 1000);
    EXPECT_EQ(std::filesystem::file_size(path), 1000u);
    if (total > 0) {
      ASSERT_FALSE(reports.empty());
      EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
      EXPECT_EQ(std::adjacent_find(reports.begin(), reports.end()), reports.end());
      EXPECT_EQ(reports.front(), 0);  // 7 of 1000 bytes
      EXPECT_EQ(reports.back(), 100);
    } else {
      EXPECT_EQ(reports, std::vector<int>{-1});
    }
  }
}

TEST(ProgressWriter, ReturnsTheWriteError) {
  std::vector<int> reports;
  progressWriter writer(-1, 10, [&](int p) { reports.push_back(p); });
  auto n = writer.Write("abc");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(writer.written(), 0);
}

TEST(VerifyDigest, HexInEitherCaseMustMatch) {
  test::TempDir dir;
  const auto file = dir.path() / "f";
  std::ofstream(file) << "abc";
  const std::string sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string other = sha;
  other.back() = 'e';
  EXPECT_TRUE(VerifyDigest(file, sha).ok());
  EXPECT_TRUE(VerifyDigest(file, upper).ok());
  const std::pair<std::string, const char*> refused[] = {
      {"", "更新包缺少 SHA-256 校验值"},
      {other, "更新包 SHA-256 校验失败"},
      {sha.substr(0, 63), "更新包校验值格式无效"},
      {sha + "0", "更新包校验值格式无效"},
      {" " + sha.substr(1), "更新包校验值格式无效"},
      {"zz" + sha.substr(2), "更新包校验值格式无效"},
  };
  for (const auto& [digest, text] : refused) {
    Status s = VerifyDigest(file, digest);
    ASSERT_FALSE(s.ok()) << digest;
    EXPECT_EQ(s.error().text(), text);
  }
}

}  // namespace
}  // namespace lunvar::update
