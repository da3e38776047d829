// The bound methods: what the interface can call, by name.
#include <boost/json.hpp>
#include <map>

#include "common/build_settings.hpp"
#include "common/proxy_url.hpp"
#include "common/utf8_path.hpp"
#include "config/json.hpp"
#include "desktop/app.hpp"
#include "platform/files/files.hpp"

namespace lunvar::desktop {
namespace json = boost::json;

namespace {

// A missing argument and one of another JSON type give the same error, so table entries can ask
// for an index without checking the size of the list first.
Result<std::string> TextArg(const json::array& args, size_t i) {
  if (i >= args.size() || !args[i].is_string()) return Error("参数错误：需要文本");
  return std::string(args[i].get_string());
}

// Accepts a JSON boolean and nothing else: null, 0 or the text "true" is an error, not a false.
Result<bool> FlagArg(const json::array& args, size_t i) {
  if (i >= args.size() || !args[i].is_bool()) return Error("参数错误：需要布尔值");
  return args[i].get_bool();
}

// Success becomes JSON null, the answer for a call without a result; an error passes through
// unchanged.
Result<json::value> Done(const Status& s) {
  if (!s) return s.error();
  return json::value(nullptr);
}

// The same bridge for calls that return a value. An empty text is still a success, so a cancelled
// export reaches the interface as "" and not as an error.
template <class T>
Result<json::value> Value(const Result<T>& r) {
  if (!r) return r.error();
  return json::value(*r);
}

// Writes `text` to `path` as a new file readable by the owner only from the
// start, renamed into place (a link planted at `path` is replaced, never followed).
Status WritePrivateFile(const std::string& path, const std::string& text) {
  if (Status s = platform::files::ReplaceFile(Utf8Path(path), text); !s)
    return Error::Wrap("无法写入文件 " + path + ": ", s.error());
  return {};
}

using Method = std::function<Result<json::value>(App&, const json::array&)>;

}  // namespace

// The bound methods.
static const std::map<std::string, Method>& Methods();

// Looks in the same table as Call, so a name accepted here is one that Call can dispatch.
bool App::IsBound(const std::string& method) { return Methods().count(method) > 0; }

// An unknown name comes back as an error result. Argument checks are left to the table entries,
// because each method expects a different list.
Result<json::value> App::Call(const std::string& method, const json::array& args) {
  auto it = Methods().find(method);
  if (it == Methods().end()) return Error("未知方法: " + method);
  return it->second(*this, args);
}

Status App::ConnectAll() {
  for (const auto& server : service_->Config().Servers) {
    // Stops at the first failure and returns it: with servers A, B and C and a failing B, C is not
    // tried and the connect already made for A is not undone.
    if (Status s = service_->Connect(server.ID); !s) return s;
  }
  return {};
}

Status App::DisconnectAll() {
  for (const auto& server : service_->Config().Servers) {
    // The same early return as in ConnectAll: servers listed after the failing one are not asked.
    if (Status s = service_->Disconnect(server.ID); !s) return s;
  }
  return {};
}

Status App::RefreshTunnels() {
  Status s = service_->Discover();
  // The failure goes to the log and to the caller as well, so it stays visible after the interface
  // has dropped the result.
  if (!s) service_->Log("warn", "system", s.error().text());
  return s;
}

Result<std::string> App::ExportLogs() {
  // Loaded once into a local because startup and shutdown change ctx_ while calls run on their own
  // threads; the null check and the use must see the same pointer.
  Shell* shell = ctx_.load();
  if (shell == nullptr) return Error("窗口尚未就绪");
  auto chosen = shell->SaveFileDialog({"导出运行日志", "lunvar-logs.txt", {{"文本文件", "*.txt"}}});
  // A dialog error or an empty path (nothing chosen) is handed back as it is, and no file is
  // written.
  if (!chosen || chosen->empty()) return chosen;
  std::string text;
  // The snapshot is taken after the dialog closes, so lines logged while it was open are exported
  // too.
  for (const auto& l : service_->Snapshot().Logs) {
    text += l.Time + " [" + l.Level + "] [" + l.Group + "] " + l.Message + "\n";
  }
  if (Status s = WritePrivateFile(*chosen, text); !s) return s.error();
  return chosen;
}

Result<std::string> App::ExportConfig() {
  Shell* shell = ctx_.load();
  if (shell == nullptr) return Error("窗口尚未就绪");
  auto chosen = shell->SaveFileDialog(
      {"导出配置（不包含 Token）", "lunvar-config.json", {{"JSON 配置", "*.json"}}});
  if (!chosen || chosen->empty()) return chosen;
  // On success the chosen path is returned, which lets the interface say where the file went.
  if (Status s = WritePrivateFile(*chosen, ExportConfigText()); !s) return s.error();
  return chosen;
}

std::string App::ExportConfigText() {
  // A copy, so clearing fields below leaves the running configuration alone.
  config::Config shared = service_->Config();
  // Must come before the encoding: EncodeIndented writes the token as it is in memory, in plain
  // text. A new secret or per-machine field in Config has to be cleared here as well.
  shared.Token.clear();
  shared.ClientID.clear();
  shared.AutoConnect.clear();
  shared.Autostart = false;
  shared.Proxy = StripProxyPassword(shared.Proxy);
  return config::EncodeIndented(shared);
}

Result<config::Config> App::ImportConfigData(const std::string& data) {
  // The limit is inclusive: 1048576 bytes pass, 1048577 do not. It is checked here although
  // ImportConfig also limits its read, because the web page hands over bytes without going through
  // that method.
  if (data.size() > MaxImportBytes) return Error("配置文件超过 1 MB");
  std::string notice;
  auto imported = config::ParseImport(data, service_->Config(), &notice);
  // Logged whether or not the parsing succeeded. Nothing is stored here; the result takes effect
  // only when it comes back through SaveConfig.
  if (!notice.empty()) service_->Log("warn", "system", notice);
  return imported;
}

Result<config::Config> App::ImportConfig() {
  // Read before the dialog opens, so a cancelled import answers with the configuration as it was
  // when the call began.
  const config::Config current = service_->Config();
  Shell* shell = ctx_.load();
  if (shell == nullptr) return Error("窗口尚未就绪");
  auto chosen = shell->OpenFileDialog(
      {"导入配置（预览后点击保存生效）", "", {{"客户端配置", "*.json;*.yml;*.yaml;*.conf"}}});
  if (!chosen) return chosen.error();
  if (chosen->empty()) return current;
  platform::files::ReadFault fault{};
  auto data = platform::files::ReadFile(Utf8Path(*chosen), MaxImportBytes, &fault);
  // The size fault is singled out to give the same text as ImportConfigData; other read failures
  // name the path and the reason.
  if (!data && fault == platform::files::ReadFault::TooLarge) return Error("配置文件超过 1 MB");
  if (!data) return Error::Wrap("无法读取文件 " + *chosen + ": ", data.error());
  return ImportConfigData(*data);
}

Status App::SaveConfig(config::Config next) {
  // Held from reading the previous configuration to the possible rollback. Without it, a second
  // save could land in between, and the rollback would overwrite it with an older state.
  std::lock_guard lock(saveMu_);
  const config::Config previous = service_->Config();
  // Saving comes first, so a configuration the service refuses leaves the autostart entry
  // untouched.
  if (Status s = service_->Save(next); !s) return s;
  // The platform is asked only when the flag changes: false to true calls setAutostart(true,
  // path_), while true to true calls nothing.
  if (next.Autostart != previous.Autostart) {
    // When the platform refuses, the previous configuration is saved again so that the stored flag
    // does not claim a state the system lacks. The caller gets the autostart error, not the
    // outcome of that second save.
    if (Status s = options_.setAutostart(next.Autostart, path_); !s) {
      (void)service_->Save(previous);
      return s;
    }
  }
  service_->Log("info", "system", "设置已保存");
  return {};
}

// The configuration as the interface sees it: the proxy password masked
// (SaveConfig puts the stored one back).
static config::Config ForInterface(config::Config cfg) {
  // The parameter is a copy, so the service keeps the real password while the interface gets the
  // masked one.
  cfg.Proxy = MaskProxyPassword(cfg.Proxy);
  return cfg;
}

// The table is a function-local static: it is built on first use, the language makes that
// initialisation thread-safe, and it is const afterwards. Calls on several threads can therefore
// search it without a lock.
static const std::map<std::string, Method>& Methods() {
  static const std::map<std::string, Method> methods = {
      {"CheckForUpdates",
       [](App& a, const json::array& args) -> Result<json::value> {
         auto token = TextArg(args, 0);
         if (!token) return token.error();
         a.CheckForUpdates(*token);
         return json::value(nullptr);
       }},
      {"ClearLogs",
       [](App& a, const json::array&) -> Result<json::value> {
         a.service().ClearLogs();
         return json::value(nullptr);
       }},
      {"Connect",
       [](App& a, const json::array& args) -> Result<json::value> {
         auto id = TextArg(args, 0);
         if (!id) return id.error();
         return Done(a.service().Connect(*id));
       }},
      {"ConnectAll", [](App& a, const json::array&) { return Done(a.ConnectAll()); }},
      {"Copy",
       [](App& a, const json::array& args) -> Result<json::value> {
         auto text = TextArg(args, 0);
         if (!text) return text.error();
         // A missing window is an error here, unlike in OpenConsole and OpenDocs, which answer
         // null without one.
         Shell* shell = a.shell();
         if (shell == nullptr) return Error("窗口尚未就绪");
         return Done(shell->SetClipboard(*text));
       }},
      {"Diagnose",
       [](App& a, const json::array& args) -> Result<json::value> {
         auto id = TextArg(args, 0);
         if (!id) return id.error();
         return client::ToJSON(a.service().Diagnose(*id));
       }},
      {"Disconnect",
       [](App& a, const json::array& args) -> Result<json::value> {
         auto id = TextArg(args, 0);
         if (!id) return id.error();
         return Done(a.service().Disconnect(*id));
       }},
      {"DisconnectAll", [](App& a, const json::array&) { return Done(a.DisconnectAll()); }},
      {"ExportConfig", [](App& a, const json::array&) { return Value(a.ExportConfig()); }},
      {"ExportLogs", [](App& a, const json::array&) { return Value(a.ExportLogs()); }},
      {"GetConfig",
       [](App& a, const json::array&) -> Result<json::value> {
         return config::ToJSON(ForInterface(a.service().Config()));
       }},
      {"GetConfigPath",
       [](App& a, const json::array&) -> Result<json::value> { return json::value(a.path()); }},
      {"GetSnapshot",
       [](App& a, const json::array&) -> Result<json::value> {
         return client::ToJSON(a.service().Snapshot());
       }},
      {"GetUpdateStatus",
       [](App& a, const json::array&) -> Result<json::value> { return ToJSON(a.GetUpdateStatus()); }},
      {"ImportConfig",
       [](App& a, const json::array&) -> Result<json::value> {
         auto cfg = a.ImportConfig();
         if (!cfg) return cfg.error();
         // The imported preview is masked like GetConfig's answer, since it also goes to the
         // interface.
         return config::ToJSON(ForInterface(std::move(*cfg)));
       }},
      {"MeasureServers",
       [](App& a, const json::array&) -> Result<json::value> {
         return client::ToJSON(a.service().MeasureServers());
       }},
      {"OpenConsole",
       [](App& a, const json::array&) -> Result<json::value> {
         if (Shell* shell = a.shell()) shell->OpenURL(std::string(build::ConsoleURL));
         return json::value(nullptr);
       }},
      {"OpenDocs",
       [](App& a, const json::array&) -> Result<json::value> {
         if (Shell* shell = a.shell()) shell->OpenURL(std::string(build::DocsURL));
         return json::value(nullptr);
       }},
      {"RefreshTunnels", [](App& a, const json::array&) { return Done(a.RefreshTunnels()); }},
      {"RespondToUpdate",
       [](App& a, const json::array& args) -> Result<json::value> {
         auto accept = FlagArg(args, 0);
         if (!accept) return accept.error();
         a.RespondToUpdate(*accept);
         return json::value(nullptr);
       }},
      {"SaveConfig",
       [](App& a, const json::array& args) -> Result<json::value> {
         if (args.empty()) return Error("参数错误：需要配置");
         // Decoding starts from the defaults, not from the stored configuration: a key the caller
         // leaves out is saved with its default value. The interface must send the complete
         // record.
         auto cfg = config::FromJSON(args[0]);
         if (!cfg) return cfg.error();
         return Done(a.SaveConfig(std::move(*cfg)));
       }},
      {"SetBlacklist",
       [](App& a, const json::array& args) -> Result<json::value> {
         // Null counts as an empty list, so both null and [] clear the blacklist; a missing
         // argument is an error.
         if (args.empty() || !(args[0].is_array() || args[0].is_null())) {
           return Error("参数错误：需要文本列表");
         }
         std::vector<std::string> list;
         if (args[0].is_array()) {
           for (const auto& v : args[0].get_array()) {
             // One element of another type rejects the whole list before the service is called:
             // ["a", 5] changes nothing.
             if (!v.is_string()) return Error("参数错误：需要文本列表");
             list.emplace_back(v.get_string());
           }
         }
         return Done(a.service().SetBlacklist(list));
       }},
  };
  return methods;
}

}  // namespace lunvar::desktop
