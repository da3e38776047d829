// Single instance on Windows between real processes: the named mutex tells
// the first launch from later ones, the named pipe carries the knock. This
// program starts copies of itself ("--knock <id>", "--claim <id>") as the
// later launches.
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "platform/files/files.hpp"
#include "platform/files/utf16.hpp"
#include "platform/instance/instance.hpp"

namespace lunvar::platform::instance {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a started copy reports through its exit code.
enum Outcome : DWORD {
  kKnocked = 0,  // secondary, and the primary answered
  kBecamePrimary = 3,
  kNoAnswer = 4,
  kFailed = 5,
  kSecondary = 6,  // --claim: the id was taken
};

std::wstring OwnExecutable() {
  wchar_t buf[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, 32768);
  return std::wstring(buf, n);
}

// A copy of this program running as a later launch.
class Launch {
 public:
  Launch(const wchar_t* mode, const std::string& id) {
    const std::wstring exe = OwnExecutable();
    std::wstring command = L"\"" + exe + L"\" " + mode + L" " + files::Widen(id);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    started_ = ::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                nullptr, &si, &pi_) != 0;
  }
  ~Launch() {
    if (!started_) return;
    if (::WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) ::TerminateProcess(pi_.hProcess, 9);
    ::CloseHandle(pi_.hThread);
    ::CloseHandle(pi_.hProcess);
  }
  bool started() const { return started_; }
  bool Ended() const { return ::WaitForSingleObject(pi_.hProcess, 0) == WAIT_OBJECT_0; }
  // The exit code once the copy has ended (it gives up on its own).
  DWORD Wait() const {
    ::WaitForSingleObject(pi_.hProcess, INFINITE);
    DWORD code = kFailed;
    ::GetExitCodeProcess(pi_.hProcess, &code);
    return code;
  }

 private:
  PROCESS_INFORMATION pi_{};
  bool started_ = false;
};

// An id of its own for each test, so that runs and tests never meet.
std::string TestId(const char* what) {
  return "example.lunvar.wintest." + std::to_string(::GetCurrentProcessId()) + "." + what;
}

// This user's SID as text.
std::wstring UserSid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  char buffer[256];
  DWORD size = sizeof buffer;
  ::GetTokenInformation(token, TokenUser, buffer, size, &size);
  ::CloseHandle(token);
  LPWSTR sid = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid);
  std::wstring text = sid;
  ::LocalFree(sid);
  return text;
}

// The names the lock uses, for tests that look at them by hand.
std::wstring MutexName(const std::string& id) {
  return L"Local\\" + files::Widen(id) + L"-" + UserSid();
}
std::wstring PipeName(const std::string& id) {
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  return L"\\\\.\\pipe\\" + files::Widen(id) + L"-" + UserSid() + L"-" + std::to_wstring(session);
}

TEST(WindowsInstance, ASecondLaunchKnocksAndTheFirstComesForward) {
  const std::string id = TestId("knock");
  auto first = Lock::Acquire({}, id);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE((*first)->primary());
  EXPECT_FALSE((*first)->Serve()) << "nobody knocked yet";

  Launch second(L"--knock", id);
  ASSERT_TRUE(second.started());
  bool knocked = false;
  for (int i = 0; i < 60 && !knocked && !second.Ended(); ++i) knocked = (*first)->WaitForKnock(1s);
  EXPECT_TRUE(knocked);
  EXPECT_EQ(second.Wait(), static_cast<DWORD>(kKnocked));
  EXPECT_FALSE((*first)->Serve()) << "nothing else waits";
}

TEST(WindowsInstance, LaunchesKnockingAtOnceAreAllAnswered) {
  const std::string id = TestId("many");
  auto first = Lock::Acquire({}, id);
  ASSERT_TRUE(first.ok() && (*first)->primary());
  std::vector<std::unique_ptr<Launch>> later;
  for (int i = 0; i < 4; ++i) later.push_back(std::make_unique<Launch>(L"--knock", id));
  auto running = [&] {
    for (const auto& l : later)
      if (!l->Ended()) return true;
    return false;
  };
  for (int i = 0; i < 120 && running(); ++i) (*first)->WaitForKnock(500ms);
  for (const auto& l : later) EXPECT_EQ(l->Wait(), static_cast<DWORD>(kKnocked));
}

TEST(WindowsInstance, AnotherIdDoesNotCollideAndTheLockEndsWithItsOwner) {
  const std::string id = TestId("own");
  {
    auto first = Lock::Acquire({}, id);
    ASSERT_TRUE(first.ok() && (*first)->primary());
    EXPECT_EQ(Launch(L"--claim", id).Wait(), static_cast<DWORD>(kSecondary));
    EXPECT_EQ(Launch(L"--claim", id + ".other").Wait(), static_cast<DWORD>(kBecamePrimary));
  }
  // Released with its holder: the next launch is the primary.
  EXPECT_EQ(Launch(L"--claim", id).Wait(), static_cast<DWORD>(kBecamePrimary));
}

// Pipes get an access list that lets everyone read by default: this one is
// the user's alone, and its owner is the user (which a knock checks).
TEST(WindowsInstance, ThePipeIsThisUsersAlone) {
  const std::string id = TestId("acl");
  auto first = Lock::Acquire({}, id);
  ASSERT_TRUE(first.ok() && (*first)->primary());
  HANDLE pipe =
      ::CreateFileW(PipeName(id).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << ::GetLastError();
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetSecurityInfo(pipe, SE_KERNEL_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  LPWSTR sddl = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &sddl, nullptr));
  const std::wstring text = sddl;
  ::LocalFree(sddl);
  ::LocalFree(sd);
  ::CloseHandle(pipe);
  const std::wstring sid = UserSid();
  // One allowing entry, for this user, with every right (generic or mapped).
  EXPECT_TRUE(text == L"O:" + sid + L"D:P(A;;GA;;;" + sid + L")" ||
              text == L"O:" + sid + L"D:P(A;;FA;;;" + sid + L")")
      << files::Narrow(text);
  (*first)->Serve();  // the connection above said nothing: dropped
}

TEST(WindowsInstance, ASecondaryNeitherServesNorWaits) {
  const std::string id = TestId("secondary");
  auto first = Lock::Acquire({}, id);
  auto second = Lock::Acquire({}, id);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE((*first)->primary());
  ASSERT_FALSE((*second)->primary());
  EXPECT_FALSE((*second)->Serve());
  EXPECT_FALSE((*second)->WaitForKnock(10s));  // at once: there is nothing to wait for

  // The knock works within one process too.
  auto notified = std::async(std::launch::async, [&] { return (*second)->Notify(10s); });
  EXPECT_TRUE((*first)->WaitForKnock(30s));
  auto st = notified.get();
  EXPECT_TRUE(st.ok()) << st.error().text();
}

// The mutex of `id` held by hand: its holder does not listen (yet).
class HeldMutex : public testing::Test {
 protected:
  void Hold(const std::string& id) {
    held_ = ::CreateMutexW(nullptr, FALSE, MutexName(id).c_str());
    ASSERT_NE(held_, nullptr);
    auto lock = Lock::Acquire({}, id);
    ASSERT_TRUE(lock.ok() && !(*lock)->primary());
    second_ = std::move(*lock);
  }
  void Release() {
    if (held_ != nullptr) ::CloseHandle(held_);
    held_ = nullptr;
  }
  void TearDown() override { Release(); }
  Lock& second() { return *second_; }

 private:
  HANDLE held_ = nullptr;
  std::unique_ptr<Lock> second_;
};

// The knock is retried until the primary's pipe answers.
TEST_F(HeldMutex, NotifyWaitsForAPrimaryThatIsStillStarting) {
  const std::string id = TestId("starting");
  ASSERT_NO_FATAL_FAILURE(Hold(id));
  auto notified = std::async(std::launch::async, [&] { return second().Notify(30s); });

  Release();
  auto first = Lock::Acquire({}, id);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE((*first)->primary());
  EXPECT_TRUE((*first)->WaitForKnock(30s));
  auto st = notified.get();
  EXPECT_TRUE(st.ok()) << st.error().text();
}

TEST_F(HeldMutex, NotifyGivesUpWhenNobodyListens) {
  ASSERT_NO_FATAL_FAILURE(Hold(TestId("silent")));
  EXPECT_FALSE(second().Notify(200ms).ok());
}

TEST(WindowsInstance, OneHeadlessInstancePerConfigurationFile) {
  auto temp = files::UserFolder(files::Folder::Temp);
  ASSERT_TRUE(temp.ok());
  const fs::path config = *temp / L"实例 测试" / L"config.json";
  const std::string id = TestId("headless");
  {
    auto first = ClaimConfiguration(id, config);
    ASSERT_TRUE(first.ok()) << first.error().text();
    auto second = ClaimConfiguration(id, config);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text(),
              "另一个无界面实例正在使用配置文件 " + config.string() + "，本次启动已退出");
    auto other = ClaimConfiguration(id, config.parent_path() / "other.json");
    EXPECT_TRUE(other.ok()) << other.error().text();
  }
  auto again = ClaimConfiguration(id, config);
  EXPECT_TRUE(again.ok()) << again.error().text();
}

TEST(WindowsInstance, RuntimeDirIsAFolderOfTheUser) {
  const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA");
  ASSERT_NE(local, nullptr);
  auto dir = RuntimeDir();
  ASSERT_TRUE(dir.ok()) << dir.error().text();
  EXPECT_EQ(*dir, fs::path(local) / "LunvarDesk" / "run");
  EXPECT_TRUE(fs::is_directory(*dir));
}

// The later launches started above.
int RunAsLaunch(const std::wstring& mode, const std::string& id) {
  auto lock = Lock::Acquire({}, id);
  if (!lock) return kFailed;
  if ((*lock)->primary()) return kBecamePrimary;
  if (mode == L"--claim") return kSecondary;
  return (*lock)->Notify(20s).ok() ? kKnocked : kNoAnswer;
}

}  // namespace
}  // namespace lunvar::platform::instance

int main(int argc, char** argv) {
  int count = 0;
  LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (count == 3 && (std::wstring(args[1]) == L"--knock" || std::wstring(args[1]) == L"--claim")) {
    return lunvar::platform::instance::RunAsLaunch(args[1],
                                                   lunvar::platform::files::Narrow(args[2]));
  }
  ::LocalFree(args);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
