/*
 * Turns program arguments into a CommandLine and produces the help, version and manual texts.
 * Usage and ManPage both walk one option table, while the parser compares names itself, so a new
 * option needs a change in both places. ModeArguments goes the other way and rebuilds the
 * arguments that select the running mode.
 */
#include "desktop/cmdline.hpp"

#include "common/build_settings.hpp"

namespace lunvar::desktop {
namespace {

// An empty second field marks an option without a value; Usage and ManPage then print no
// placeholder.
constexpr OptionInfo OptionTable[] = {
    {"config", "PATH", "指定独立配置文件路径（默认 ~/.config/LunvarDesk/config.json）"},
    {"headless", "", "不打开窗口运行（日志写到标准输出）；Ctrl-C 或 SIGTERM 正常退出"},
    {"ui", "HOST:PORT", "无窗口运行，并在该本机地址提供网页界面（如 127.0.0.1:8765）"},
    {"ui-allow-remote", "", "允许 --ui 监听非本机回环地址（仍需访问密钥）"},
    {"version", "", "显示版本并退出"},
    {"help", "", "显示本帮助并退出"},
};

constexpr std::string_view DevelopmentWarning = "此版本使用开发证书，仅供测试";

// A text for roff: a leading "." or "'" would start a request, "\" an escape,
// "-" must stay a plain hyphen-minus.
std::string Roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Works one character at a time on the source text, so the backslashes it adds are not escaped
    // again: "ui-allow" becomes "ui\-allow".
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // Only the start of the text needs this guard, a zero-width \& that stops roff from reading a
  // request: ".conf" becomes "\&.conf".
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

}  // namespace

std::span<const OptionInfo> Options() {
  return OptionTable;
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  auto malformed = [&](std::string why) {
    cl.action = CommandLine::Action::Malformed;
    cl.problem = std::move(why);
    return cl;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // This also skips an empty argument and a lone "-".
    if (arg.size() < 2 || arg[0] != '-') continue;  // positional arguments are not used
    if (arg == "--") break;
    // One or two dashes mean the same: -config and --config both give "config".
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    // Splits at the first "=" only, so --config=/tmp/a=b.json keeps "/tmp/a=b.json" as its value.
    // hasValue is separate from the text because --config= does carry a value, an empty one.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto takeValue = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= args.size()) return false;
      // Moves the loop index on, so the value is not parsed as an option. It is taken even with a
      // leading dash: --config --headless makes "--headless" the path.
      value = args[++i];
      return true;
    };
    // Returns at once, so order matters: --help --bogus shows the help, --bogus --help is
    // malformed. A flag given a value, such as --headless=1, matches no branch and ends as an
    // unknown option.
    if ((name == "h" || name == "help") && !hasValue) {
      cl.action = CommandLine::Action::Help;
      return cl;
    } else if ((name == "v" || name == "version") && !hasValue) {
      cl.action = CommandLine::Action::Version;
      return cl;
    } else if (name == "config") {
      if (!takeValue()) return malformed("选项需要一个值: --config");
      cl.config = value;
    } else if (name == "ui") {
      if (!takeValue()) return malformed("选项需要一个值: --ui");
      cl.ui = value;
      // Serving the web interface implies running without a window, so --headless need not be
      // given too.
      cl.headless = true;
    } else if (name == "headless" && !hasValue) {
      cl.headless = true;
    } else if (name == "ui-allow-remote" && !hasValue) {
      cl.allowRemote = true;
    } else {
      return malformed("未知选项: " + arg);
    }
  }
  return cl;
}

std::string Usage(const std::string& program) {
  std::string out = "用法: " + program + " [选项]\n";
  for (const OptionInfo& o : OptionTable) {
    out += "  --" + std::string(o.name);
    if (!o.value.empty()) out += " " + std::string(o.value);
    out += "\n        " + std::string(o.help) + "\n";
  }
  return out;
}

std::string VersionText() {
  std::string out = "lunvar-desk " + std::string(build::Version) + "\n";
  if (build::DevelopmentBuild) out += std::string(DevelopmentWarning) + "\n";
  return out;
}

std::string ManPage() {
  std::string out;
  out +=
      ".TH LUNVAR\\-DESK 1 \"\" \"lunvar\\-desk " + Roff(build::Version) + "\" \"User Commands\"\n";
  out +=
      ".SH NAME\nlunvar\\-desk \\- Lunvar tunnel client: local services reachable through "
      "the account's tunnels\n";
  out += ".SH SYNOPSIS\n.B lunvar\\-desk\n[\\fIOPTION\\fR]...\n";
  out +=
      ".SH DESCRIPTION\n"
      "Connects to the account's tunnel servers with the account token and relays visitors "
      "to local services. Without options it opens the desktop window; with\n.B \\-\\-headless\n"
      "or\n.B \\-\\-ui\nit runs without a window, for a server or a user service\n"
      "(\\fBsystemctl \\-\\-user enable \\-\\-now lunvar\\-desk\\fR).\n";
  out += ".SH OPTIONS\n";
  for (const OptionInfo& o : OptionTable) {
    // Table texts pass through Roff, whereas the fixed passages in this method are escaped by
    // hand; text added to those needs its own \- and \e.
    out += ".TP\n.B \\-\\-" + Roff(o.name);
    if (!o.value.empty()) out += " \\fI" + Roff(o.value) + "\\fR";
    out += "\n" + Roff(o.help) + "\n";
  }
  out +=
      ".SH FILES\n"
      ".TP\n.I ~/.config/LunvarDesk/config.json\nthe configuration (servers, token, rules)\n"
      ".TP\n.I ~/.config/LunvarDesk/update/\ndownloaded updates\n"
      ".TP\n.I ~/.config/LunvarDesk/update\\-result.txt\n"
      "why the last update did not install; shown and removed at the next start\n";
  out +=
      ".SH EXIT STATUS\n0 on a normal end, 1 when the program cannot run, 2 for a malformed "
      "command line.\n";
  return out;
}

std::vector<std::string> ModeArguments(const CommandLine& cl) {
  std::vector<std::string> out;
  if (cl.headless && cl.ui.empty()) out.emplace_back("--headless");
  if (!cl.ui.empty()) out.insert(out.end(), {"--ui", cl.ui});
  if (cl.allowRemote) out.emplace_back("--ui-allow-remote");
  return out;
}

}  // namespace lunvar::desktop
