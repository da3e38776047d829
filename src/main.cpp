// Entry point: the command line, then the desktop window or headless mode.
#include <iostream>

#include "common/build_settings.hpp"
#include "common/utf8_path.hpp"
#include "desktop/app.hpp"
#include "desktop/cmdline.hpp"
#include "platform/instance/instance.hpp"
#include "platform/netwatch/netwatch.hpp"
#include "platform/processes/processes.hpp"
#include "platform/web/web_shell.hpp"
#include "update/installer.hpp"
#if LUNVAR_HAVE_WINDOW || defined(LUNVAR_WINDOW_PROGRAM_PATH)
#include "platform/autostart/autostart.hpp"
#endif
#if LUNVAR_HAVE_WINDOW
#include "platform/notify/notify.hpp"
#include "platform/shell/startup_marks.hpp"
#include "platform/shell/window.hpp"
#include "platform/tray/tray.hpp"
#endif
#ifdef LUNVAR_WINDOW_PROGRAM_PATH
#include "platform/shell/launch.hpp"
#endif

using namespace lunvar;

// Reads the command line, answers help, version and malformed input at once, and otherwise builds
// one App and runs it until its mode ends. Where a separate window program is configured and
// found, a start without headless mode hands the process over to it before any app exists. What
// the app may use of the platform is collected in AppOptions as functions, chosen by build and
// mode, and must be complete before newApp takes it. The exit code is 2 for a bad command line or
// listen address, 1 when starting or running fails, and 0 otherwise.
int main(int argc, char** argv) {
#if LUNVAR_HAVE_WINDOW
  platform::shell::startup::Mark("window program: main");
#endif
  const std::string program = argc > 0 ? argv[0] : "lunvar-desk";
  const auto cl = desktop::ParseCommandLine(platform::processes::Arguments(argc, argv));
  if (cl.action == desktop::CommandLine::Action::Help) {
    std::cout << desktop::Usage(program);
    return 0;
  }
  if (cl.action == desktop::CommandLine::Action::Version) {
    std::cout << desktop::VersionText();
    return 0;
  }
  if (cl.action == desktop::CommandLine::Action::Malformed) {
    std::cerr << cl.problem << "\n" << desktop::Usage(program);
    return 2;
  }

#ifdef LUNVAR_WINDOW_PROGRAM_PATH
  // The core program: the window is a program of its own, so that headless
  // mode maps no GTK or WebKit library. Without it, headless mode as ever.
  if (!cl.headless) {
    if (auto window = platform::shell::FindWindowProgram(LUNVAR_WINDOW_PROGRAM_PATH)) {
      // A successful exec replaces this process, so the call comes back only on failure, and its
      // result is read as an error without a check.
      std::cerr << platform::shell::ExecWindowProgram(*window, argv).error().text() << "\n";
      return 1;
    }
  }
#endif

#if LUNVAR_HAVE_WINDOW
  // The display first, while this is the only thread (see PrepareDisplay);
  // without one, RunWindow reports it as before.
  if (!cl.headless) platform::shell::PrepareDisplay();
#endif

  // Stays empty when no address was given; RunHeadless receives it either way, and webInterface
  // below is derived from it.
  std::optional<platform::web::WebOptions> web;
  if (!cl.ui.empty()) {
    auto options = platform::web::ParseListen(cl.ui, cl.allowRemote);
    if (!options) {
      std::cerr << options.error().text() << "\n";
      return 2;
    }
    web = *options;
  }

  desktop::AppOptions options;
  // An update starts the program again the way it runs now.
  options.startInstaller = [mode = desktop::ModeArguments(cl)](const std::filesystem::path& package,
                                                               const std::filesystem::path& config,
                                                               bool silent) {
    return update::StartInstaller(package, config, silent, mode);
  };
#if LUNVAR_HAVE_WINDOW || defined(LUNVAR_WINDOW_PROGRAM_PATH)
  options.setAutostart = platform::autostart::Set;
#endif
#if LUNVAR_HAVE_WINDOW
  if (!cl.headless) {
    options.startTray = platform::tray::Start;
    options.startNotifier = platform::notify::Start;
  }
#endif
  options.watchNetwork = platform::netwatch::Start;
  if (cl.headless) {
    options.logSink = [](const client::Log& l) {
      // std::endl flushes each entry, so a log read through a pipe or file is current.
      std::cout << l.Time << " [" << l.Level << "] [" << l.Group << "] " << l.Message << std::endl;
    };
    options.headless = true;
    options.webInterface = web.has_value();
    // One headless instance per configuration file.
    options.claimConfig = [](const std::string& path) -> Result<std::shared_ptr<void>> {
      auto lock = platform::instance::ClaimConfiguration(build::InstanceID, Utf8Path(path));
      if (!lock) return lock.error();
      // Converting to shared_ptr<void> hides the lock's type but keeps its deleter, so the claim
      // lasts until the last copy is gone.
      return std::shared_ptr<void>(std::move(*lock));
    };
  }
  // The options are moved from here; nothing below may read them again.
  auto app = desktop::App::newApp(cl.config, std::move(options));
#if LUNVAR_HAVE_WINDOW
  platform::shell::startup::Mark("window program: app created");
#endif
  if (!app) {
    std::cerr << app.error().text() << "\n";
    return 1;
  }
  // Comes after the check above because it dereferences the app.
  if (build::DevelopmentBuild)
    (*app)->service().Log("warn", "system", "此版本使用开发证书，仅供测试");
  Status run;
#if LUNVAR_HAVE_WINDOW
  run = cl.headless ? platform::web::RunHeadless(**app, web) : platform::shell::RunWindow(**app);
#else
  run = platform::web::RunHeadless(**app, web);
#endif
  if (!run) {
    std::cerr << run.error().text() << "\n";
    return 1;
  }
  return 0;
}
