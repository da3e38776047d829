/*
 * Runs download() against two loopback servers, one speaking TLS and one plain HTTP, and checks
 * either the installer it leaves on disk or the error it returns. A test registers a package or a
 * canned reply on a server, then passes the resulting URL to the fixture's Get, which adds the
 * client, the base folder and the defaults. Afterwards it compares file bytes, error text or
 * recorded requests, and usually lists the update folder to show that no partial file stayed
 * behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "devserver/mgmt/mgmt_server.hpp"
#include "integration/http/loopback.hpp"
#include "update/download.hpp"

namespace lunvar::update {
namespace {

using devserver::MgmtServer;
using devserver::PackageOptions;
using devserver::Reply;
using devserver::Sha256Hex;
using testing::EndsWith;

std::vector<std::string> FilesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  // With an error code the iterator of a missing folder equals the end iterator instead of
  // throwing. Tests that fail before the folder is created therefore get an empty list too.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Members are initialised in declaration order and depend on it: tls and base need dir, client
// needs timings, updateFolder needs base, digest needs bytes. Destruction runs in reverse, so the
// servers go before the folder that holds the certificate.
class Download : public testing::Test {
 protected:
  test::ScopedEnv env;
  test::TempDir dir;
  MgmtServer tls{{.caCertFile = dir.path() / "ca.pem"}};
  MgmtServer plain{{.tls = false}};
  Timings timings = Timings{}.Scaled(0.01);
  http::Client client = newDownloadClient(timings);
  std::filesystem::path base = dir.path() / "conf dir";
  std::filesystem::path updateFolder = base / "update";
  std::string bytes = std::string(1000, 'p');
  std::string digest = Sha256Hex(bytes);

  // SSL_CERT_FILE names the file from which OpenSSL takes its default trusted certificates, so the
  // client accepts the loopback server. SetUp runs after the members are built, so the variable is
  // not yet set while newDownloadClient runs.
  void SetUp() override { env.Set("SSL_CERT_FILE", (dir.path() / "ca.pem").string()); }

  Result<std::filesystem::path> Get(const std::string& url, const std::string& hash,
                                    ProgressFunc progress = nullptr, const CancelToken& cancel = {},
                                    std::int64_t maxBytes = MaxPackageBytes) {
    return download(cancel, client, base, url, hash, std::move(progress), maxBytes);
  }
};

TEST_F(Download, SavesTheInstallerUnderItsNameInThePrivateUpdateFolder) {
  struct Case {
    const char* path;
    const char* query;
    const char* name;
  };
  // The name comes from the last path segment if it ends in .deb, in either case of letters, and
  // the query is ignored: "?sig=a%2Fb.zip" changes nothing. An empty segment, another extension or
  // a colon leads to lunvar-update.deb.
  for (const Case& c :
       {Case{"/dl/lunvar-desk_1.2_amd64.DEB", "?sig=a%2Fb.zip", "lunvar-desk_1.2_amd64.DEB"},
        Case{"/dl/", "", "lunvar-update.deb"}, Case{"/dl/setup.exe", "", "lunvar-update.deb"},
        Case{"/dl/a:b.deb", "", "lunvar-update.deb"}}) {
    SCOPED_TRACE(c.path);
    std::string url = tls.AddPackage(c.path, bytes) + c.query;
    auto r = Get(url, digest);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, updateFolder / c.name);
    EXPECT_EQ(ReadFile(*r), bytes);
  }
  EXPECT_EQ(std::filesystem::status(updateFolder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(FilesIn(updateFolder),
            (std::vector<std::string>{"lunvar-desk_1.2_amd64.DEB", "lunvar-update.deb"}));
}

TEST_F(Download, RefusesBadAddressesBeforeAnyRequest) {
  const std::string hostPort = tls.Host();
  // In order: a foreign scheme, no host, credentials in the address, no scheme at all. The third
  // names the live TLS server, so a request sent in spite of the refusal would show up in
  // Requests().
  for (const std::string& url :
       {"ftp://" + hostPort + "/a.exe", std::string("https:///a.exe"),
        "https://user:pw@" + hostPort + "/a.exe", std::string("/relative/a.exe")}) {
    auto r = Get(url, digest);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().text(), "更新包缺少有效的 HTTP 或 HTTPS 下载地址");
  }
  EXPECT_TRUE(tls.Requests().empty());
}

TEST_F(Download, FailuresLeaveNoTemporaryFileAndNoInstaller) {
  Reply missing;
  missing.status = 404;
  missing.body = "no such package";
  tls.SetRoute("/dl/missing.exe", missing);
  struct Case {
    const char* name;
    std::string url;
    std::string hash;
    std::string error;
  };
  // The empty package comes with the true digest of an empty string, so the hash check cannot be
  // what refuses it.
  const Case cases[] = {
      {"empty body", tls.AddPackage("/dl/empty.exe", ""), Sha256Hex(""), "下载的更新包为空"},
      {"status 404", tls.BaseURL() + "/dl/missing.exe", digest, "下载更新返回 HTTP 404"},
      {"different digest", tls.AddPackage("/dl/wrong.exe", bytes), Sha256Hex("other"),
       "更新包 SHA-256 校验失败"},
      {"missing digest", tls.AddPackage("/dl/nohash.exe", bytes), "", "更新包缺少 SHA-256 校验值"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Get(c.url, c.hash);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(FilesIn(updateFolder), std::vector<std::string>{});
  }
}

TEST_F(Download, CancellationOfAStalledDownloadRemovesThePartFile) {
  std::string url = tls.AddPackage("/dl/stalled.exe", bytes, {.stallAfter = 100});
  CancelToken cancel;
  std::promise<void> flowing;
  // Get blocks this thread, so the cancel has to come from another one. It waits for the promise,
  // which ties the cancel to data having arrived instead of to a sleep.
  std::thread canceller([&] {
    flowing.get_future().wait();
    cancel.Cancel();
  });
  bool first = true;
  std::vector<std::string> during;
  auto r = Get(
      url, digest,
      [&](int) {
        // A promise can be fulfilled once; a second set_value would throw, so later callbacks do
        // nothing. The listing comes before set_value, as after it the cancel could already be
        // removing the file.
        if (std::exchange(first, false)) {
          during = FilesIn(updateFolder);
          flowing.set_value();
        }
      },
      cancel);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Has(ErrorKind::Canceled)) << r.error().text();
  ASSERT_EQ(during.size(), 1u);
  EXPECT_THAT(during[0], testing::MatchesRegex("download-.*\\.part"));
  EXPECT_EQ(FilesIn(updateFolder), std::vector<std::string>{});
}

TEST_F(Download, ABodyThatStallsEndsWithATimeOut) {
  // Ten bytes, then silence: under 1 KiB in the low-speed window.
  std::string url = tls.AddPackage("/dl/stalls.exe", bytes, {.stallAfter = 10});
  auto r = Get(url, digest);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Has(ErrorKind::Timeout)) << r.error().text();
  EXPECT_EQ(FilesIn(updateFolder), std::vector<std::string>{});
}

TEST_F(Download, BodiesOverTheCapAreRefusedAsTheyArrive) {
  struct Case {
    const char* name;
    bool declared;
    // The body has 1000 bytes, so 999 is the largest cap that must refuse it and 1000 the smallest
    // that must let it pass: the cap is inclusive.
    std::int64_t cap;
    bool ok;
  };
  const Case cases[] = {
      {"declared length over the cap", true, 999, false},
      {"undeclared body over the cap", false, 999, false},
      {"declared length at the cap", true, 1000, true},
      {"undeclared body at the cap", false, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = tls.AddPackage(
        std::string("/dl/") + (c.declared ? "d" : "u") + std::to_string(c.cap) + ".exe", bytes,
        {.contentLength = c.declared});
    std::vector<int> progress;
    auto r = Get(
        url, digest, [&](int p) { progress.push_back(p); }, {}, c.cap);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      // A .exe address is saved as lunvar-update.deb, so a kept file would break the empty-folder
      // check of a failing case placed after this one.
      std::filesystem::remove(*r);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "更新包超过 0 MB 的大小上限");
    if (c.declared) {
      EXPECT_TRUE(progress.empty());  // refused before anything was written
    }
    EXPECT_EQ(FilesIn(updateFolder), std::vector<std::string>{});
  }
}

TEST_F(Download, ResponseHeadersMustComeInTime) {
  Reply late;
  late.body = bytes;
  late.delay = std::chrono::hours(1);
  tls.SetRoute("/dl/late.exe", late);
  auto r = Get(tls.BaseURL() + "/dl/late.exe", digest);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Has(ErrorKind::Timeout)) << r.error().text();
  EXPECT_EQ(FilesIn(updateFolder), std::vector<std::string>{});
}

TEST_F(Download, ProgressRisesToOneHundredOrIsMinusOnceWithoutALength) {
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "Content-Length" : "chunked");
    std::string url =
        tls.AddPackage(declared ? "/dl/a.exe" : "/dl/b.exe", bytes, {.contentLength = declared});
    std::vector<int> seen;
    auto r = Get(url, digest, [&](int p) { seen.push_back(p); });
    ASSERT_TRUE(r.ok()) << r.error().text();
    if (declared) {
      ASSERT_FALSE(seen.empty());
      // Sorted with no equal neighbours means strictly rising: 10, 50, 50, 100 is sorted but would
      // fail the second check.
      EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
      EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
      EXPECT_EQ(seen.back(), 100);
    } else {
      // Without a length no percentage can be computed; -1 is reported once, however many chunks
      // arrive.
      EXPECT_EQ(seen, std::vector<int>{-1});
    }
  }
}

TEST_F(Download, RedirectChains) {
  // A package on each server, reached through redirects on the other.
  const std::string onPlain = plain.AddPackage("/dl/plain.exe", bytes);
  const std::string onTls = tls.AddPackage("/dl/tls.exe", bytes);
  Reply toPlain;
  toPlain.status = 302;
  toPlain.location = onPlain;
  tls.SetRoute("/to-plain", toPlain);
  Reply toTls = toPlain;
  toTls.status = 301;
  toTls.location = onTls;
  plain.SetRoute("/to-tls", toTls);

  struct Case {
    const char* name;
    std::string url;
    std::string error;  // the end of the error text; empty: success
  };
  // Nine hops pass and the tenth is refused, which fixes the limit from both sides.
  const Case cases[] = {
      {"https to http", tls.BaseURL() + "/to-plain", "更新下载不能从 HTTPS 重定向到 HTTP"},
      {"http to https", plain.BaseURL() + "/to-tls", ""},
      {"http to http", plain.AddPackage("/dl/p2.exe", bytes, {.redirects = 3}), ""},
      {"nine redirects", tls.AddPackage("/dl/nine.exe", bytes, {.redirects = 9}), ""},
      {"ten redirects", tls.AddPackage("/dl/ten.exe", bytes, {.redirects = 10}),
       "无效的更新下载重定向"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Get(c.url, digest);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(ReadFile(*r), bytes);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().text(), EndsWith(c.error));
      EXPECT_THAT(r.error().text(), testing::StartsWith("Get \""));
    }
  }
  EXPECT_TRUE(plain.RequestsTo("/dl/plain.exe").empty());  // never fetched after the refusal
  EXPECT_TRUE(tls.RequestsTo("/dl/ten.exe").empty());
  EXPECT_EQ(tls.RequestsTo("/dl/nine.exe").size(), 1u);
}

TEST_F(Download, ReplacesAnExistingInstaller) {
  std::filesystem::create_directories(updateFolder);
  // The temporary stream closes at the end of this statement, so the old file is complete before
  // the download replaces it.
  std::ofstream(updateFolder / "Setup.deb") << "old package, longer than the new one ...........";
  std::string url = tls.AddPackage("/dl/Setup.deb", bytes);
  auto r = Get(url, digest);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(ReadFile(updateFolder / "Setup.deb"), bytes);
  EXPECT_EQ(FilesIn(updateFolder), std::vector<std::string>{"Setup.deb"});
}

}  // namespace
}  // namespace lunvar::update
