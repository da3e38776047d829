// The tray's hidden window: its answers to messages, fed by a fake message
// loop (there may be no notification area), and the compiled-in icon files.
#include <windows.h>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/tray/ico_directory.hpp"
#include "platform/tray/icon_files.hpp"
#include "platform/tray/tray.hpp"
#include "platform/tray/tray_messages_windows.hpp"

namespace {

using namespace lunvar::platform::tray;

// The value lies in the range 0xC000 to 0xFFFF that registered messages use, so it cannot equal a
// WM_ constant. The tests pass it to the TrayMessages constructor and post the same number, so
// nothing has to be registered with the system.
constexpr UINT kTaskbarCreated = 0xC123;  // as RegisterWindowMessageW would give

// Records each call as a word in the order it came. The tests compare the whole list, so an extra
// call or a wrong order fails just as a missing one does.
struct FakeActions : TrayActions {
  std::vector<std::string> done;
  // The answer AddIcon gives. Tests change it between messages to play a shell that has no
  // notification area at first and gets one later.
  bool shellTakesIcon = true;

  bool AddIcon() override {
    // A refused attempt is recorded too, which tells a tray that tried in vain from one that never
    // tried.
    done.push_back(shellTakesIcon ? "add" : "add refused");
    return shellTakesIcon;
  }
  void RemoveIcon() override { done.push_back("remove"); }
  void ShowMenu() override { done.push_back("menu"); }
  void Open() override { done.push_back("open"); }
  void Quit() override { done.push_back("quit"); }
  void ApplyView() override { done.push_back("view"); }
  void ShowBalloons() override { done.push_back("balloons"); }
  void DestroyWindow() override { done.push_back("destroy"); }
  void EndLoop() override { done.push_back("end loop"); }
  void UnknownCommand(UINT id) override { done.push_back("unknown " + std::to_string(id)); }
};

// A message loop of our own: posted messages, handed out in order.
struct FakeLoop {
  std::deque<MSG> queue;
  // The window handle in the MSG stays null, because TrayMessages::Handle takes only the message
  // and its two parameters.
  void Post(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    MSG m{};
    m.message = message;
    m.wParam = wParam;
    m.lParam = lParam;
    queue.push_back(m);
  }
  // Runs until the queue is empty; the messages left to the default procedure.
  std::vector<UINT> Run(TrayMessages& tray) {
    std::vector<UINT> unhandled;
    while (!queue.empty()) {
      // Copied before pop_front, which destroys the element at the front.
      MSG m = queue.front();
      queue.pop_front();
      // A false answer means the message is not the tray's. A real window procedure would pass it
      // on to DefWindowProc.
      if (!tray.Handle(m.message, m.wParam, m.lParam)) unhandled.push_back(m.message);
    }
    return unhandled;
  }
};

// Puts the event in the low word and leaves the high word zero. The case built with MAKELPARAM
// fills the high word as well, to show that it is ignored when the event is read.
LPARAM Mouse(UINT event) {
  return static_cast<LPARAM>(event);
}

TEST(TrayMessages, ClicksOnTheIconAndMenuCommandsMapToTheirActions) {
  struct Case {
    const char* name;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    // Empty when the message must be taken without any action, as for a single left click.
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"double click shows the window", kCallbackMessage, 0, Mouse(WM_LBUTTONDBLCLK), {"open"}},
      {"single left click does nothing", kCallbackMessage, 0, Mouse(WM_LBUTTONUP), {}},
      {"right click opens the menu", kCallbackMessage, 0, Mouse(WM_RBUTTONUP), {"menu"}},
      {"menu key opens the menu", kCallbackMessage, 0, Mouse(WM_CONTEXTMENU), {"menu"}},
      {"the event sits in the low word", kCallbackMessage, 0,
       MAKELPARAM(WM_LBUTTONDBLCLK, kIconId), {"open"}},
      {"menu: 打开Lunvar", WM_COMMAND, kOpenItem, 0, {"open"}},
      {"menu: 退出", WM_COMMAND, kQuitItem, 0, {"quit"}},
      {"menu: the state line is inactive", WM_COMMAND, kStateItem, 0, {}},
      {"menu: an unknown entry is reported", WM_COMMAND, 42, 0, {"unknown 42"}},
      {"a new state to show", kApplyViewMessage, 0, 0, {"view"}},
      {"balloons to show", kBalloonMessage, 0, 0, {"balloons"}},
      {"close destroys the window", WM_CLOSE, 0, 0, {"destroy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeActions actions;
    TrayMessages tray(actions, kTaskbarCreated);
    // Start logs "add", which is cleared so that only the effect of the posted message is
    // compared. It cannot be left out: the balloon case needs an icon that is up.
    tray.Start();
    actions.done.clear();
    FakeLoop loop;
    loop.Post(c.message, c.wParam, c.lParam);
    // Messages without an action must be claimed as well. For WM_CLOSE this matters most, since
    // the default procedure would destroy the window a second time.
    EXPECT_TRUE(loop.Run(tray).empty());
    EXPECT_EQ(actions.done, c.want);
  }
}

TEST(TrayMessages, TheIconComesBackWhenTheNotificationAreaIsMadeAnew) {
  FakeActions actions;
  TrayMessages tray(actions, kTaskbarCreated);
  // No notification area yet (early at logon): the icon is not up ...
  actions.shellTakesIcon = false;
  tray.Start();
  EXPECT_FALSE(tray.shown());
  // ... until the area announces itself.
  actions.shellTakesIcon = true;
  FakeLoop loop;
  loop.Post(kTaskbarCreated);
  loop.Run(tray);
  EXPECT_TRUE(tray.shown());
  // Its host restarted: the icon is added again.
  loop.Post(kTaskbarCreated);
  loop.Run(tray);
  // One entry for each attempt: Start is refused, the first announcement succeeds, and the second
  // adds again although shown() was already true. No "remove" comes between, because the new
  // notification area does not know the old icon.
  EXPECT_EQ(actions.done, (std::vector<std::string>{"add refused", "add", "add"}));
  EXPECT_TRUE(tray.shown());
}

TEST(TrayMessages, TheSessionEndingRemovesTheIconForGood) {
  FakeActions actions;
  TrayMessages tray(actions, kTaskbarCreated);
  tray.Start();
  FakeLoop loop;
  loop.Post(WM_ENDSESSION, FALSE);  // the session goes on after all
  loop.Run(tray);
  EXPECT_TRUE(tray.shown());
  // wParam tells whether the session really ends. The three messages behind this one are queued
  // before Run, so they reach a tray that has already removed its icon.
  loop.Post(WM_ENDSESSION, TRUE);
  loop.Post(kTaskbarCreated);   // not brought back
  loop.Post(kBalloonMessage);   // nothing to show it on
  loop.Post(kApplyViewMessage);
  loop.Run(tray);
  EXPECT_EQ(actions.done, (std::vector<std::string>{"add", "remove"}));
  EXPECT_FALSE(tray.shown());
  // shown() is also false after a refused add, so gone() is checked separately.
  EXPECT_TRUE(tray.gone());
}

TEST(TrayMessages, TheWindowGoingRemovesTheIconAndEndsTheLoop) {
  FakeActions actions;
  TrayMessages tray(actions, kTaskbarCreated);
  tray.Start();
  FakeLoop loop;
  loop.Post(WM_DESTROY);
  loop.Post(kTaskbarCreated);
  loop.Post(WM_PAINT);  // anything else is the default procedure's
  // kTaskbarCreated is still claimed after the window has gone, though it adds nothing; only
  // WM_PAINT is passed on.
  EXPECT_EQ(loop.Run(tray), std::vector<UINT>{WM_PAINT});
  EXPECT_EQ(actions.done, (std::vector<std::string>{"add", "remove", "end loop"}));
  EXPECT_TRUE(tray.gone());
}

TEST(TrayMessages, NoBalloonWithoutTheIcon) {
  FakeActions actions;
  TrayMessages tray(actions, kTaskbarCreated);
  actions.shellTakesIcon = false;
  tray.Start();
  FakeLoop loop;
  loop.Post(kBalloonMessage);
  loop.Run(tray);
  EXPECT_EQ(actions.done, std::vector<std::string>{"add refused"});
}

// ---- the icon files ----

const std::vector<std::string> kIconFiles = {kProductIconFile, IconFileAsset(Variant::AllOnline),
                                             IconFileAsset(Variant::SomeOnline),
                                             IconFileAsset(Variant::Connecting),
                                             IconFileAsset(Variant::Offline)};

// The size of an icon's colour image.
int IconWidth(HICON icon) {
  ICONINFO info{};
  // Zero matches none of the expected sizes, so a failure here fails the comparison in the caller.
  if (!::GetIconInfo(icon, &info)) return 0;
  BITMAP bitmap{};
  ::GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
  // GetIconInfo makes new bitmaps that the caller must delete; the icon itself stays with the
  // caller. An icon without a colour bitmap is measured by its mask, which has the same width.
  if (info.hbmColor) ::DeleteObject(info.hbmColor);
  if (info.hbmMask) ::DeleteObject(info.hbmMask);
  return bitmap.bmWidth;
}

TEST(IconFiles, EachHoldsTheFourSizesAsPngImagesThatWindowsReads) {
  for (const auto& name : kIconFiles) {
    SCOPED_TRACE(name);
    const lunvar::desktop::Asset* file = FindIconFile(name);
    ASSERT_NE(file, nullptr);
    auto images = ReadIcoDirectory(file->body);
    ASSERT_TRUE(images.has_value());
    std::vector<int> sizes;
    for (const auto& image : *images) {
      sizes.push_back(image.width);
      EXPECT_EQ(image.height, image.width);
      EXPECT_EQ(image.bitsPerPixel, 32);
      EXPECT_TRUE(image.png());
      // The call takes a pointer to non-const bytes but only reads them, so the cast changes
      // nothing in the compiled-in file.
      auto* bits = reinterpret_cast<PBYTE>(const_cast<char*>(image.data.data()));
      // Asks for the image's own size, so that IconWidth should give back the width stated in the
      // directory.
      HICON icon = ::CreateIconFromResourceEx(bits, static_cast<DWORD>(image.data.size()), TRUE,
                                              0x00030000, image.width, image.width, 0);
      ASSERT_NE(icon, nullptr) << "size " << image.width << ", error " << ::GetLastError();
      EXPECT_EQ(IconWidth(icon), image.width);
      ::DestroyIcon(icon);
    }
    // The order counts too: the directory lists its images from small to large, and a missing or
    // repeated size fails.
    EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 256}));
  }
}

TEST(IconFiles, TheFileLoadsAsAnIconFromDisk) {
  const lunvar::desktop::Asset* file = FindIconFile(kProductIconFile);
  ASSERT_NE(file, nullptr);
  const auto path = std::filesystem::temp_directory_path() / "lunvar-tray-test.ico";
  {
    // The inner scope closes the stream, so all bytes are on disk before LoadImageW opens the
    // file. Binary mode keeps newline bytes from being translated.
    std::ofstream out(path, std::ios::binary);
    out.write(file->body.data(), static_cast<std::streamsize>(file->body.size()));
  }
  for (int size : {16, 32, 48}) {
    SCOPED_TRACE(size);
    HANDLE icon = ::LoadImageW(nullptr, path.wstring().c_str(), IMAGE_ICON, size, size, LR_LOADFROMFILE);
    ASSERT_NE(icon, nullptr) << "error " << ::GetLastError();
    EXPECT_EQ(IconWidth(static_cast<HICON>(icon)), size);
    ::DestroyIcon(static_cast<HICON>(icon));
  }
  std::filesystem::remove(path);
}

TEST(IcoDirectory, PicksTheSmallestImageThatIsLargeEnough) {
  const lunvar::desktop::Asset* file = FindIconFile(kProductIconFile);
  ASSERT_NE(file, nullptr);
  auto images = ReadIcoDirectory(file->body);
  ASSERT_TRUE(images.has_value());
  // An exact fit counts as large enough (16 gives 16), while 20 is above 16 and moves up to 32.
  // For 512 no image is large enough, so the largest, 256, is taken.
  for (auto [want, got] : std::vector<std::pair<int, int>>{
           {16, 16}, {20, 32}, {24, 32}, {32, 32}, {40, 48}, {64, 256}, {512, 256}}) {
    const IcoImage* image = PickIcoImage(*images, want);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, got) << "for " << want;
  }
}

TEST(IcoDirectory, RefusesWhatIsNoIconFile) {
  const lunvar::desktop::Asset* file = FindIconFile(kProductIconFile);
  ASSERT_NE(file, nullptr);
  // 6 bytes of header and four entries of 16 bytes make 70, so the directory is whole and only 10
  // bytes follow it.
  std::string truncated(file->body.substr(0, 6 + 16 * 4 + 10));  // entries point past the end
  std::string cursor(file->body);
  // The type field starts at offset 2, low byte first: 1 means icon, 2 means cursor. The rest of
  // the file stays valid, so the type alone must cause the refusal.
  cursor[2] = 2;
  for (const std::string& bad : {std::string(), std::string("\x89PNG\r\n\x1a\n"), truncated, cursor}) {
    EXPECT_FALSE(ReadIcoDirectory(bad).has_value());
  }
}

// ---- the running tray ----

TEST(TrayIcon, StartsAndClosesCleanlyWithOrWithoutANotificationArea) {
  // Later rounds show that a tray can be started again in the same process after an earlier one
  // was closed.
  for (int round = 0; round < 3; ++round) {
    lunvar::CancelToken token;
    auto tray = Start(token, [] {}, [] {});
    // Whether the area takes the icon depends on the desktop; Close works either way.
    for (int i = 0; i < 25 && !tray->Ready(); ++i) ::Sleep(20);
    tray->Show({Variant::AllOnline, "Lunvar · 1/1 个服务器在线", "状态：全部在线"});
    tray->Close();
    EXPECT_FALSE(tray->Ready());
    // A second Close must do no harm, nor must destroying a tray that is already closed.
    tray->Close();
    tray.reset();
  }
}

}  // namespace
