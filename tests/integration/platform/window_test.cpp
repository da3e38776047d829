// The window under Xvfb (each test on its own X server and session bus, see
// headless.sh): the page's bridge end to end, the real interface as the user
// sees it, the title bar's drag and close, the close check, single instance
// with and without a session bus, file dialogs and the clipboard.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "child.hpp"
#include "fake_watcher.hpp"

namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using lunvar::test::Capture;
using lunvar::test::Child;
using lunvar::test::Eventually;
using namespace std::chrono_literals;

const std::string kHarness = LUNVAR_WINDOW_HARNESS;

struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
  bool viewable = false;
};

int Field(const std::string& text, const std::string& name) {
  auto pos = text.find(name);
  if (pos == std::string::npos) return -1;
  return std::atoi(text.c_str() + pos + name.size());
}

Geometry GeometryOf(const std::string& id);

// The main window: the top-level window with the product's title (GTK's
// hidden 1 × 1 leader window carries the same name).
std::string WindowId() {
  std::istringstream in(Capture("xdotool search --name '^Lunvar客户端$' 2>/dev/null"));
  for (std::string id; in >> id;)
    if (GeometryOf(id).width > 100) return id;
  return "";
}

Geometry GeometryOf(const std::string& id) {
  Geometry g;
  if (id.empty()) return g;
  std::string info = Capture("xwininfo -id " + id + " 2>/dev/null");
  g.x = Field(info, "Absolute upper-left X:");
  g.y = Field(info, "Absolute upper-left Y:");
  g.width = Field(info, "Width:");
  g.height = Field(info, "Height:");
  g.viewable = info.find("Map State: IsViewable") != std::string::npos;
  return g;
}

// A screenshot of the whole screen, as RGB bytes.
struct Shot {
  int width = 0, height = 0;
  std::string rgb;
  const unsigned char* at(int x, int y) const {
    return reinterpret_cast<const unsigned char*>(rgb.data()) + 3 * (y * width + x);
  }
};

Shot Screenshot(const std::string& keepAs = "") {
  const fs::path dir = LUNVAR_SCREENSHOT_DIR;
  fs::create_directories(dir);
  const fs::path ppm = dir / "last.ppm";
  Shot shot;
  if (std::system(("import -window root -depth 8 ppm:" + ppm.string() + " 2>/dev/null").c_str()) !=
      0)
    return shot;
  if (!keepAs.empty()) [[maybe_unused]]
    int rc =
        std::system(("import -window root " + (dir / keepAs).string() + " 2>/dev/null").c_str());
  std::ifstream in(ppm, std::ios::binary);
  std::string magic;
  int max = 0;
  in >> magic >> shot.width >> shot.height >> max;
  in.get();
  if (magic != "P6" || max != 255) return {};
  shot.rgb.resize(static_cast<size_t>(shot.width) * shot.height * 3);
  in.read(shot.rgb.data(), static_cast<std::streamsize>(shot.rgb.size()));
  return shot;
}

// Share of the pixels in the rectangle within `tolerance` of the colour.
double Share(const Shot& s, const Geometry& g, int r, int gr, int b, int tolerance) {
  long hits = 0, total = 0;
  for (int y = std::max(0, g.y); y < std::min(s.height, g.y + g.height); y += 2)
    for (int x = std::max(0, g.x); x < std::min(s.width, g.x + g.width); x += 2) {
      const unsigned char* p = s.at(x, y);
      ++total;
      hits += std::abs(p[0] - r) <= tolerance && std::abs(p[1] - gr) <= tolerance &&
              std::abs(p[2] - b) <= tolerance;
    }
  return total ? static_cast<double>(hits) / total : 0;
}

std::string Xdotool(const std::string& args) {
  return Capture("xdotool " + args + " 2>&1");
}

// These tests need the X server and bus that headless.sh provides.
class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr)
        << "run through tests/integration/platform/headless.sh";
    ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr);
  }
};

json::object Report(Child& h) {
  auto line = h.WaitPrefix("report ");
  if (!line) {
    ADD_FAILURE() << "the page made no report";
    return {};
  }
  return json::parse(line->substr(7)).as_object();
}

TEST_F(Window, BridgeWorksEndToEndInTheWebView) {
  Child h({kHarness, "--page", "test"});
  json::object r = Report(h);
  ASSERT_FALSE(r.contains("error")) << json::serialize(r);
  EXPECT_EQ(r["present"], true);
  EXPECT_EQ(r["installedBeforeScripts"], true);
  // The page's font stacks as the window has them: without the families that
  // only Windows and macOS have.
  EXPECT_EQ(r["fonts"], json::parse(R"(["Inter, \"Noto Sans CJK SC\", system-ui, sans-serif",
      "\"JetBrains Mono\", \"Noto Sans Mono CJK SC\", monospace"])"));
  EXPECT_EQ(r["echo"], json::parse("[true,true,true,true,true,true,true]"));
  EXPECT_EQ(r["fail"], "配置文件超过 1 MB </script>");
  EXPECT_EQ(r["loneSurrogate"], "调用格式错误：不是有效的 JSON");
  EXPECT_EQ(r["eventMatches"], true);
  EXPECT_EQ(r["concurrent"], true);
  // Served from the embedded files at the root of the page's own secure origin.
  EXPECT_EQ(r["href"], "lunvar://app/");
  EXPECT_EQ(r["secure"], true);
  EXPECT_EQ(r["missingStatus"], 404);
  EXPECT_EQ(r["dataStatus"], 200);
  EXPECT_EQ(r["data"].at("text"), "中文");

  // Without a tray the close check lets the window close; shutdown follows.
  h.Send("quit");
  EXPECT_TRUE(h.WaitFor("exit 0"));
  EXPECT_EQ(h.Wait(), 0);
  auto lines = h.Lines();
  auto at = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) - lines.begin();
  };
  EXPECT_EQ(h.Count("startup"), 1);
  EXPECT_EQ(h.Count("beforeClose"), 1);
  EXPECT_EQ(h.Count("shutdown"), 1);
  EXPECT_LT(at("startup"), at("beforeClose"));
  EXPECT_LT(at("beforeClose"), at("shutdown"));
}

// The window paints without GL: its process loads no GL driver (Mesa's
// software rasteriser and LLVM, which GDK's GLX probe and WebKit's EGL
// display would load), while the web process, which needs EGL, still draws
// the page; the variables that keep GL away are the user's again afterwards.
TEST_F(Window, TheWindowProcessLoadsNoGLDriverAndKeepsTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> gdkGL, eglVendors;
  };
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt},
      {"set by the user", "always", "/usr/share/glvnd/egl_vendor.d/50_mesa.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child h({kHarness, "--page", "test"},
            {{"GDK_GL", c.gdkGL}, {"__EGL_VENDOR_LIBRARY_FILENAMES", c.eglVendors}});
    json::object r = Report(h);
    EXPECT_EQ(r["present"], true);
    std::ifstream maps("/proc/" + std::to_string(h.pid()) + "/maps");
    std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    for (const char* driver : {"libLLVM", "swrast_dri", "libGLX_mesa", "libEGL_mesa"})
      EXPECT_EQ(text.find(driver), std::string::npos) << driver << " is loaded";
    auto expect = [&](const std::string& name, const std::optional<std::string>& value) {
      h.Send("env " + name);
      EXPECT_TRUE(h.WaitFor("env " + name + (value ? "=" + *value : std::string(" unset"))));
    };
    expect("GDK_GL", c.gdkGL);
    expect("__EGL_VENDOR_LIBRARY_FILENAMES", c.eglVendors);
    h.Send("quit");
    EXPECT_TRUE(h.WaitFor("exit 0"));
    EXPECT_EQ(h.Wait(), 0);
  }
}

// The environment of the process's web process (its child named so), or "".
std::string WebProcessEnvironment(int parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state;
    int ppid = 0;
    if (!(stat >> pid >> comm >> state >> ppid) || ppid != parent) continue;
    if (comm.find("WebKitWebProces") == std::string::npos) continue;
    std::ifstream env(entry.path() / "environ", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
  }
  return "";
}

// The page's scripts run without JavaScriptCore's JIT, which the web process
// takes from its environment, unless the user chose otherwise.
TEST_F(Window, TheWebProcessRunsScriptsWithoutJITUnlessTheUserChose) {
  struct Case {
    std::optional<std::string> user;
    std::string expected;
  };
  for (const auto& c : {Case{std::nullopt, "0"}, Case{"1", "1"}}) {
    SCOPED_TRACE(c.user.value_or("unset"));
    Child h({kHarness, "--page", "test"}, {{"JSC_useJIT", c.user}});
    json::object r = Report(h);
    EXPECT_EQ(r["present"], true);
    std::string env;
    EXPECT_TRUE(Eventually([&] { return !(env = WebProcessEnvironment(h.pid())).empty(); }));
    EXPECT_NE(env.find(std::string("JSC_useJIT=") + c.expected + '\0'), std::string::npos);
    h.Send("quit");
    EXPECT_TRUE(h.WaitFor("exit 0"));
    EXPECT_EQ(h.Wait(), 0);
  }
}

TEST_F(Window, TheInterfaceTitleBarCloseCheckAndSecondLaunch) {
  Child h({kHarness, "--page", "app", "--hide-on-close"});
  for (const char* call :
       {"call GetConfig", "call GetSnapshot", "call GetConfigPath", "call GetUpdateStatus"})
    ASSERT_TRUE(h.WaitFor(call)) << call;

  std::string id;
  ASSERT_TRUE(Eventually([&] { return !(id = WindowId()).empty() && GeometryOf(id).viewable; }));
  Geometry g = GeometryOf(id);
  // 1200 × 800, centred on the 1280 × 800 screen.
  EXPECT_EQ(g.width, 1200);
  EXPECT_EQ(g.height, 800);
  EXPECT_EQ(g.x, 40);
  EXPECT_EQ(g.y, 0);
  const std::string props = Capture("xprop -id " + id + " 2>/dev/null");
  EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"Lunvar客户端\""), std::string::npos) << props;
  EXPECT_NE(props.find("program specified minimum size: 940 by 640"), std::string::npos) << props;
  // Frameless: the Motif hints ask for no decorations.
  EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0"), std::string::npos) << props;
  EXPECT_NE(props.find("_GTK_THEME_VARIANT(UTF8_STRING) = \"dark\""), std::string::npos) << props;

  // The interface has painted: mostly its background (#0f1115), text, and the
  // mint dot of the online server the snapshot reports.
  Shot shot;
  ASSERT_TRUE(Eventually([&] {
    shot = Screenshot();
    return shot.width > 0 && Share(shot, g, 15, 17, 21, 2) > 0.15 &&
           Share(shot, g, 0x51, 0xca, 0xa7, 10) > 0.0001 &&
           Share(shot, g, 230, 234, 240, 25) > 0.001;
  })) << "background "
      << Share(shot, g, 15, 17, 21, 2) << ", mint " << Share(shot, g, 0x51, 0xca, 0xa7, 10)
      << ", text " << Share(shot, g, 230, 234, 240, 25);
  Screenshot("interface.png");

  // Dragging the title bar moves the window (the page asks on mouse-down).
  const int startX = g.x + 300, startY = g.y + 18;
  Xdotool("mousemove " + std::to_string(startX) + " " + std::to_string(startY) + " mousedown 1");
  int step = 0;
  EXPECT_TRUE(Eventually([&] {
    ++step;
    // The move starts wherever the pointer is when the request arrives.
    Xdotool("mousemove " + std::to_string(startX - 5 * step) + " " +
            std::to_string(startY + 5 * step));
    Geometry now = GeometryOf(id);
    return now.x < g.x && now.y > g.y;
  })) << "the window did not follow the title bar";
  Xdotool("mouseup 1");
  g = GeometryOf(id);

  // The window draws no frame: its outermost pixels are the border that resizes it.
  const int edgeX = g.x + g.width - 2, edgeY = g.y + 300;
  Xdotool("mousemove " + std::to_string(edgeX) + " " + std::to_string(edgeY) + " mousedown 1");
  step = 0;
  EXPECT_TRUE(Eventually([&] {
    ++step;
    Xdotool("mousemove " + std::to_string(edgeX + 2 * step) + " " + std::to_string(edgeY));
    return GeometryOf(id).width > g.width;
  })) << "the right border did not resize the window";
  Xdotool("mouseup 1");
  EXPECT_EQ(GeometryOf(id).x, g.x);
  g = GeometryOf(id);

  // The close button goes through the close check, which hides the window.
  Xdotool("mousemove " + std::to_string(g.x + g.width - 22) + " " + std::to_string(g.y + 18) +
          " click 1");
  ASSERT_TRUE(h.WaitFor("beforeClose"));
  EXPECT_TRUE(Eventually([&] { return !GeometryOf(id).viewable; })) << "still shown";

  // A second launch ends at once with 0, and brings the first one back.
  {
    Child second({kHarness, "--page", "app"});
    EXPECT_EQ(second.Wait(30s), 0);
    EXPECT_EQ(second.Count("startup"), 0);
  }
  ASSERT_TRUE(h.WaitFor("secondLaunch"));
  EXPECT_TRUE(Eventually([&] { return GeometryOf(id).viewable; })) << "not shown again";
  EXPECT_EQ(WindowId(), id);  // the same window, not a new one

  h.Send("final-quit");
  EXPECT_TRUE(h.WaitFor("exit 0"));
  EXPECT_EQ(h.Wait(), 0);
  EXPECT_EQ(h.Count("startup"), 1);
  EXPECT_EQ(h.Count("shutdown"), 1);
}

// As the application runs it: closing hides the window while a tray host
// holds the icon; the tray brings it back; "退出" in the tray ends the program
// and takes the icon away.
TEST_F(Window, WithATrayHostCloseHidesAndTheTrayQuits) {
  lunvar::test::FakeWatcher watcher;
  Child h({kHarness, "--page", "test", "--tray"});
  ASSERT_TRUE(h.WaitPrefix("report "));
  ASSERT_TRUE(Eventually([&] {
    h.Send("tray-ready");
    return h.Count("tray ready") > 0;
  }));
  std::string id;
  ASSERT_TRUE(Eventually([&] { return !(id = WindowId()).empty() && GeometryOf(id).viewable; }));

  h.Send("quit");  // a close asked for by the program, from another thread
  ASSERT_TRUE(h.WaitFor("beforeClose"));
  EXPECT_TRUE(Eventually([&] { return !GeometryOf(id).viewable; }));
  EXPECT_EQ(h.Count("shutdown"), 0);

  const auto item = watcher.items().at(0);
  const std::string menu = lunvar::test::StringProperty(watcher.bus(), item, "Menu");
  std::vector<lunvar::test::Entry> entries;
  ASSERT_TRUE(Eventually([&] {
    return (entries = lunvar::test::MenuEntries(watcher.bus(), item, menu)).size() == 5;
  }));  // the state line, a separator, 打开Lunvar, a separator, 退出
  ASSERT_TRUE(lunvar::test::Click(watcher.bus(), item, menu, entries[2].id));  // 打开Lunvar
  EXPECT_TRUE(Eventually([&] { return GeometryOf(id).viewable; }));

  ASSERT_TRUE(lunvar::test::Click(watcher.bus(), item, menu, entries[4].id));  // 退出
  EXPECT_TRUE(h.WaitFor("exit 0"));
  EXPECT_EQ(h.Wait(), 0);
  EXPECT_EQ(h.Count("beforeClose"), 2);
  EXPECT_EQ(h.Count("shutdown"), 1);
  // The program is gone, and with it the icon.
  EXPECT_EQ(lunvar::test::StringProperty(watcher.bus(), item, "Title"), "<no answer>");
}

TEST_F(Window, TermAndIntSignalsShutDownAndExitZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    lunvar::test::FakeWatcher watcher;
    Child h({kHarness, "--page", "test", "--tray"});
    ASSERT_TRUE(h.WaitPrefix("report "));
    ASSERT_TRUE(Eventually([&] {
      h.Send("tray-ready");
      return h.Count("tray ready") > 0;
    }));
    const auto item = watcher.items().at(0);
    ::kill(h.pid(), sig);
    EXPECT_TRUE(h.WaitFor("exit 0"));
    EXPECT_EQ(h.Wait(), 0);
    EXPECT_EQ(h.Count("beforeClose"), 0);  // with a ready tray it would only hide
    EXPECT_EQ(h.Count("shutdown"), 1);
    EXPECT_EQ(lunvar::test::StringProperty(watcher.bus(), item, "Title"), "<no answer>");
  }
}

TEST_F(Window, WithoutASessionBusTheLockFileKeepsOneInstance) {
  const fs::path run = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "nobus";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  Child::Env env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lunvar-bus"},
                    {"XDG_RUNTIME_DIR", run.string()}};
  Child h({kHarness, "--page", "test"}, env);
  ASSERT_TRUE(h.WaitPrefix("report "));
  EXPECT_TRUE(fs::exists(run / "example.lunvar.desk.lock"));

  for (int i = 0; i < 2; ++i) {
    Child second({kHarness, "--page", "test"}, env);
    EXPECT_EQ(second.Wait(30s), 0);
    EXPECT_EQ(second.Count("startup"), 0);
    EXPECT_EQ(second.Count("shutdown"), 1);
  }
  EXPECT_TRUE(Eventually([&] { return h.Count("secondLaunch") == 2; }));

  h.Send("final-quit");
  EXPECT_EQ(h.Wait(), 0);
  EXPECT_FALSE(fs::exists(run / "example.lunvar.desk.sock"));
}

TEST_F(Window, WithoutADisplayTheRunFailsAndStillShutsDown) {
  Child h({kHarness, "--page", "test"},
          {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(h.Wait(), 1);
  EXPECT_TRUE(h.WaitFor("exit 1", 5s));
  EXPECT_EQ(h.Count("startup"), 0);
  EXPECT_EQ(h.Count("shutdown"), 1);
}

TEST_F(Window, FileDialogsAnswerTheThreadThatWaits) {
  Child h({kHarness, "--page", "test"});
  ASSERT_TRUE(h.WaitPrefix("report "));

  auto dialogId = [] {
    std::istringstream in(
        Capture("xdotool search --onlyvisible --name '^导出运行日志$' 2>/dev/null"));
    std::string id;
    in >> id;
    return id;
  };
  std::string d;

  // Cancelled: an empty path, no error.
  h.Send("save-dialog");
  ASSERT_TRUE(Eventually([&] { return !(d = dialogId()).empty(); })) << "no save dialog";
  Xdotool("windowfocus --sync " + d + " key --clearmodifiers Escape");
  ASSERT_TRUE(h.WaitFor("dialog "));
  ASSERT_TRUE(Eventually([&] { return dialogId().empty(); }));

  // Accepted with the proposed name.
  h.Send("save-dialog");
  ASSERT_TRUE(Eventually([&] { return !(d = dialogId()).empty(); })) << "no save dialog";
  Xdotool("windowfocus --sync " + d + " key --clearmodifiers Return");
  auto chosen = h.WaitPrefix("dialog /");
  ASSERT_TRUE(chosen) << "no path came back";
  EXPECT_TRUE(chosen->ends_with("/lunvar-logs.txt")) << *chosen;
  ASSERT_TRUE(Eventually([&] { return dialogId().empty(); }));

  // The window closing while a dialog is open answers it as cancelled.
  h.Send("save-dialog");
  ASSERT_TRUE(Eventually([&] { return !dialogId().empty(); })) << "no save dialog";
  h.Send("final-quit");
  EXPECT_TRUE(Eventually([&] { return h.Count("dialog ") == 2; }));
  EXPECT_EQ(h.Count("dialog-error " + std::string("窗口已关闭")), 0);
  EXPECT_EQ(h.Wait(), 0);
}

TEST_F(Window, ClipboardIsSetFromAWorkerThread) {
  Child h({kHarness, "--page", "test"});
  ASSERT_TRUE(h.WaitFor("startup"));
  h.Send("clipboard 中文 </script> \"quoted\"");
  ASSERT_TRUE(h.WaitFor("clipboard set"));
  h.Send("clipboard-read");
  EXPECT_TRUE(h.WaitFor("clipboard 中文 </script> \"quoted\""));
  h.Send("final-quit");
  EXPECT_EQ(h.Wait(), 0);
}

}  // namespace
