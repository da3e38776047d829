// A small program around the window for the tests: a stand-in application
// whose hooks and calls are written to standard output, one line each, and
// which takes commands on standard input (from a thread of its own, so every
// shell operation is asked for from outside the GTK thread, as the real
// application does).
//
//   window_harness [--page test|app] [--hide-on-close] [--tray]
//
// With --tray it behaves as the application does: the tray icon is started
// in startup, a close hides the window only while the tray is ready, the
// tray's "退出" quits for good, and shutdown closes the tray.
//
// Output lines: "startup", "beforeClose", "shutdown", "secondLaunch",
// "call <method>", "report <json>", "dialog <path>" / "dialog-error <text>",
// "clipboard <text>", "exit <code>".
// Commands: show, hide, restore, quit, final-quit (quit with closing allowed),
// emit <event> <json list>, save-dialog, open-dialog, clipboard <text>,
// clipboard-read, tray-ready, env <name> (answers "env <name>=<value>" or
// "env <name> unset").
#include <gtk/gtk.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/assets.hpp"
#include "platform/shell/gtk_thread.hpp"
#include "platform/shell/window.hpp"
#include "platform/tray/tray.hpp"

namespace lunvar::test {
const desktop::Asset* FindTestPage(std::string_view path);
}

namespace {
namespace json = boost::json;
using lunvar::Error;
using lunvar::Result;

std::mutex outMu;
void Say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// What the real interface asks for at start, enough for it to draw itself.
json::value AppAnswer(const std::string& method) {
  if (method == "GetConfig")
    return json::parse(R"({"token":"t","clientId":"c","autoReconnect":true,"autoConnect":[],
      "theme":"blue","accent":"blue","logLevel":"info","autostart":false,"blacklist":[],
      "servers":[{"id":"novip","name":"注册版","address":"novip.example:5432"},
                 {"id":"vip1","name":"VIP 1","address":"vip1.example:5432"}]})");
  if (method == "GetSnapshot") {
    // Online for an hour, two minutes and three seconds.
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() -
                       3723000;
    json::value snap = json::parse(R"({"groups":[
        {"id":"novip","name":"注册版","address":"novip.example:5432","status":"online",
         "error":"","since":0,"tunnels":[],"active":0},
        {"id":"vip1","name":"VIP 1","address":"vip1.example:5432","status":"offline",
         "error":"","since":0,"tunnels":[],"active":0}],
      "logs":[{"time":"2026-01-01T08:00:00+08:00","level":"info","group":"system",
               "message":"Lunvar桌面客户端 1.0.0 已启动"}],
      "visits":[],"history":[],"uploadTotal":0,"downloadTotal":0,"uploadRate":0,
      "downloadRate":0})");
    snap.at("groups").at(0).at("since") = since;
    return snap;
  }
  if (method == "GetConfigPath") return json::value("/home/test/.config/LunvarDesk/config.json");
  if (method == "GetUpdateStatus")
    return json::parse(R"({"version":"1.0.0","supported":true,"phase":"","newVersion":"",
      "mode":"","progress":-1,"message":"","dialog":false})");
  return nullptr;
}

class FakeApp final : public lunvar::platform::shell::WindowHooks {
 public:
  FakeApp(bool hideOnClose, bool withTray) : hideOnClose_(hideOnClose), withTray_(withTray) {}
  ~FakeApp() override {
    for (auto& t : workers_) t.join();
  }

  void Startup(lunvar::desktop::Shell* shell) override {
    shell_ = shell;
    if (withTray_) {
      tray_ = lunvar::platform::tray::Start(
          appToken_,
          [this] {
            shell_.load()->Show();
            shell_.load()->Restore();
          },
          [this] {
            quitting_ = true;
            shell_.load()->RequestQuit();
          });
    }
    Say("startup");
    // Commands come from the test; the reader ends with the process.
    std::thread([this] { ReadCommands(); }).detach();
  }
  bool BeforeClose() override {
    Say("beforeClose");
    if (withTray_) {
      if (quitting_ || !tray_ || !tray_->Ready()) return false;
      shell_.load()->Hide();
      return true;
    }
    if (!hideOnClose_) return false;
    shell_.load()->Hide();
    return true;
  }
  void Shutdown() override {
    appToken_.Cancel();
    if (tray_) tray_->Close();
    Say("shutdown");
  }
  void SecondLaunch() override {
    Say("secondLaunch");
    if (auto* s = shell_.load()) {
      s->Restore();
      s->Show();
    }
  }
  void Call(std::string method, json::array args,
            std::function<void(Result<json::value>)> done) override {
    Say("call " + method);
    std::lock_guard lock(workersMu_);
    workers_.emplace_back([this, method, args, done] { done(Answer(method, args)); });
  }

 private:
  Result<json::value> Answer(const std::string& method, const json::array& args) {
    if (method == "Echo") return args.empty() ? json::value(nullptr) : args[0];
    if (method == "Fail") return Error(args.empty() ? "" : std::string(args[0].as_string()));
    if (method == "Report") {
      Say("report " + json::serialize(args.empty() ? json::value(nullptr) : args[0]));
      return json::value(nullptr);
    }
    if (method == "Emit") {
      shell_.load()->Emit(std::string(args.at(0).as_string()), args.at(1).as_array());
      return json::value(nullptr);
    }
    json::value v = AppAnswer(method);
    if (!v.is_null()) return v;
    return Error("harness: no answer for " + method);
  }

  void Dialog(bool save) {
    lunvar::desktop::FileDialog d;
    d.title = save ? "导出运行日志" : "导入配置（预览后点击保存生效）";
    d.defaultName = save ? "lunvar-logs.txt" : "";
    d.filters = {{save ? "文本文件" : "客户端配置", save ? "*.txt" : "*.json;*.yml;*.yaml;*.conf"}};
    auto r = save ? shell_.load()->SaveFileDialog(d) : shell_.load()->OpenFileDialog(d);
    if (r.ok())
      Say("dialog " + *r);
    else
      Say("dialog-error " + r.error().text());
  }

  void ReadCommands() {
    std::string line;
    while (std::getline(std::cin, line)) {
      auto* s = shell_.load();
      const auto space = line.find(' ');
      const std::string cmd = line.substr(0, space);
      const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
      if (cmd == "show") {
        s->Show();
      } else if (cmd == "hide") {
        s->Hide();
      } else if (cmd == "restore") {
        s->Restore();
      } else if (cmd == "quit") {
        s->RequestQuit();
      } else if (cmd == "final-quit") {
        hideOnClose_ = false;
        s->RequestQuit();
      } else if (cmd == "emit") {
        const auto sp = rest.find(' ');
        s->Emit(rest.substr(0, sp), json::parse(rest.substr(sp + 1)).as_array());
      } else if (cmd == "save-dialog" || cmd == "open-dialog") {
        std::lock_guard lock(workersMu_);
        workers_.emplace_back([this, save = cmd == "save-dialog"] { Dialog(save); });
        continue;
      } else if (cmd == "clipboard") {
        auto st = s->SetClipboard(rest);
        Say(st.ok() ? "clipboard set" : "clipboard-error " + st.error().text());
        continue;
      } else if (cmd == "tray-ready") {
        Say(std::string("tray ") + (tray_ && tray_->Ready() ? "ready" : "not ready"));
        continue;
      } else if (cmd == "env") {
        const char* value = std::getenv(rest.c_str());
        Say("env " + rest + (value ? std::string("=") + value : std::string(" unset")));
        continue;
      } else if (cmd == "clipboard-read") {
        std::string text;
        lunvar::platform::gtkthread::RunAndWait([&] {
          if (char* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD))) {
            text = t;
            g_free(t);
          }
        });
        Say("clipboard " + text);
        continue;
      } else {
        Say("unknown " + cmd);
        continue;
      }
      Say("done " + cmd);
    }
  }

  std::atomic<bool> hideOnClose_;
  const bool withTray_;
  std::atomic<bool> quitting_{false};
  lunvar::CancelToken appToken_;
  std::unique_ptr<lunvar::platform::tray::Handle> tray_;
  std::atomic<lunvar::desktop::Shell*> shell_{nullptr};
  std::mutex workersMu_;
  std::vector<std::thread> workers_;
};

}  // namespace

int main(int argc, char** argv) {
  bool hideOnClose = false;
  bool withTray = false;
  std::string page = "test";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hide-on-close") == 0) hideOnClose = true;
    if (std::strcmp(argv[i], "--tray") == 0) withTray = true;
    if (std::strcmp(argv[i], "--page") == 0 && i + 1 < argc) page = argv[++i];
  }
  FakeApp app(hideOnClose, withTray);
  lunvar::platform::shell::WindowOptions options;
  if (page == "test") options.findAsset = lunvar::test::FindTestPage;
  auto st = lunvar::platform::shell::RunWindowWith(app, options);
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    Say("exit 1");
    std::fflush(stdout);
    std::_Exit(1);  // the command reader may still be blocked on standard input
  }
  Say("exit 0");
  std::fflush(stdout);
  std::_Exit(0);
}
