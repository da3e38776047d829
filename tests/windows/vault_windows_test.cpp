// The token vault on Windows: the system's data protection in user scope, in
// the same text form as on Linux; what it cannot open is refused, and the
// configuration then loads without the token and says so.
#include <gtest/gtest.h>

#include <windows.h>

#include <dpapi.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "desktop/app.hpp"
#include "platform/files/files.hpp"
#include "common/base64.hpp"
#include "platform/vault/protected_form.hpp"
#include "platform/vault/vault.hpp"

namespace lunvar::platform::vault {
namespace {
namespace fs = std::filesystem;

constexpr char kCannot[] = "Token 解密失败: 密钥不符或内容已损坏";

// A blob of the data protection interface made without this program's
// entropy: what another program of the same user would store.
std::string ForeignBlob(std::string_view plain) {
  DATA_BLOB in{static_cast<DWORD>(plain.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  EXPECT_TRUE(
      ::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  std::vector<unsigned char> blob(out.pbData, out.pbData + out.cbData);
  ::LocalFree(out.pbData);
  return detail::Encode(blob);
}

// What only this backend can get wrong; the common cases are in
// tests/unit/config/vault_text_test.cpp, which runs here too.
TEST(WindowsVault, RefusesWhatTheSystemDoesNotOpenForThisProgram) {
  auto good = Protect("secret-token");
  ASSERT_TRUE(good.ok()) << good.error().text();
  auto blob = Base64Decode(good->substr(kPrefix.size()));
  ASSERT_TRUE(blob.has_value());
  std::vector<unsigned char> signFlipped = *blob;
  signFlipped.back() ^= 0x01;  // the check value at the end of the blob

  const std::string cases[] = {
      detail::Encode(signFlipped),
      // Bytes that are no blob of this system, such as a Linux key's text.
      "lvp1:" + std::string(40, 'A'),
      // Another program's blob of the same user.
      ForeignBlob("secret-token"),
  };
  for (const auto& text : cases) {
    auto u = Unprotect(text);
    ASSERT_FALSE(u.ok()) << text;
    EXPECT_EQ(u.error().text(), kCannot) << text;
  }
  EXPECT_FALSE(KeyDirectory().ok()) << "the system keeps the key";
}

// The configuration file in a fresh folder below the temp folder.
class ProtectedConfig : public testing::Test {
 protected:
  void SetUp() override {
    auto temp = files::UserFolder(files::Folder::Temp);
    ASSERT_TRUE(temp.ok());
    root_ = *temp / fs::path(L"令牌测试-" + std::to_wstring(::GetCurrentProcessId()));
    std::error_code ec;
    fs::remove_all(root_, ec);
    ASSERT_TRUE(files::MakeFolders(root_).ok());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path path() const { return root_ / "config.json"; }
  void WriteFile(const std::string& text) {
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << text;
  }
  std::string ReadFile() {
    auto data = files::ReadFile(path(), 1 << 20);
    EXPECT_TRUE(data.ok());
    return data.ok() ? *data : std::string();
  }

 private:
  fs::path root_;
};

TEST_F(ProtectedConfig, SavedProtectedAndLoadedBack) {
  config::Config cfg = config::Default();
  cfg.Token = "tok-令牌-123456";
  ASSERT_TRUE(config::Save(path(), cfg).ok());
  const std::string file = ReadFile();
  EXPECT_EQ(file.find("tok-"), std::string::npos) << file;
  EXPECT_NE(file.find("\"token\": \"lvp1:"), std::string::npos) << file;

  auto loaded = config::Load(path());
  ASSERT_TRUE(loaded.status.ok()) << loaded.status.error().text();
  EXPECT_TRUE(loaded.notice.empty()) << loaded.notice;
  EXPECT_EQ(loaded.config, cfg);
}

// A file copied from another account or machine: the token loads empty, the
// rest as it is, and the program logs the same notice as on Linux.
TEST_F(ProtectedConfig, AForeignTokenLoadsEmptyWithTheNotice) {
  WriteFile(R"({"token":")" + ForeignBlob("tok42") +
            R"(","servers":[{"id":"a","name":"甲","address":"127.0.0.1:5432"}]})");
  const std::string notice = std::string(config::kTokenLostNotice) + "（" + kCannot + "）";

  auto loaded = config::Load(path());
  ASSERT_TRUE(loaded.status.ok()) << loaded.status.error().text();
  EXPECT_EQ(loaded.config.Token, "");
  ASSERT_EQ(loaded.config.Servers.size(), 1u);
  EXPECT_EQ(loaded.config.Servers[0].Name, "甲");
  EXPECT_EQ(loaded.notice, notice);

  auto app = desktop::App::newApp(path().string());
  ASSERT_TRUE(app.ok()) << app.error().text();
  int said = 0;
  for (const auto& l : (*app)->service().Snapshot().Logs)
    said += l.Level == "warn" && l.Group == "system" && l.Message == notice;
  EXPECT_EQ(said, 1);

  std::string importNotice;
  auto imported = config::ParseImport(ReadFile(), config::Default(), &importNotice);
  ASSERT_TRUE(imported.ok()) << imported.error().text();
  EXPECT_EQ(imported->Token, "");
  EXPECT_EQ(importNotice, notice);
}

}  // namespace
}  // namespace lunvar::platform::vault
