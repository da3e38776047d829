#include "desktop/cmdline.hpp"

namespace lunvar::desktop {

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  auto malformed = [&](std::string why) {
    cl.action = CommandLine::Action::Malformed;
    cl.problem = std::move(why);
    return cl;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') continue;  // positional arguments are not used
    if (arg == "--") break;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto takeValue = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
    if (name == "h" || name == "help") {
      cl.action = CommandLine::Action::Help;
      return cl;
    } else if (name == "config") {
      if (!takeValue()) return malformed("选项需要一个值: -config");
      cl.config = value;
    } else if (name == "ui") {
      if (!takeValue()) return malformed("选项需要一个值: -ui");
      cl.ui = value;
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
  return "用法: " + program + " [选项]\n"
         "  -config string\n"
         "        指定独立配置文件路径\n"
         "  -headless\n"
         "        不打开窗口运行（日志写到标准输出）\n"
         "  -ui 地址:端口\n"
         "        无窗口运行，并在该本机地址提供网页界面（如 127.0.0.1:8765）\n"
         "  -ui-allow-remote\n"
         "        允许 -ui 监听非本机回环地址（仍需访问密钥）\n";
}

}  // namespace lunvar::desktop
