/*
 * Turns command-line arguments and an optional JSON configuration file into one Options value.
 * ParseCommandLine walks the arguments in order, handing ordinary flags to ApplyFlagValue and a
 * --config file to ParseConfig, so the position of a flag matters. Both routes read text tunnels
 * with ParseTunnel, and tunnels and results are gathered per account. Failures come back as error
 * results, and the first one ends the parse with nothing of the partial options returned.
 */
#include "command_line.hpp"

#include <boost/json.hpp>
#include <charconv>
#include <fstream>
#include <sstream>

#include "common/hostport.hpp"

namespace lunvar::devserver {
namespace json = boost::json;

const char* const kUsage =
    "usage: lunvar-tunnel-server [--listen HOST:PORT] [--config FILE]\n"
    "                            [--token TOKEN [--tunnel tcp|udp:REMOTE=HOST:PORT]... "
    "[--result TEXT]...]...\n"
    "                            [--threads N] [--work-heartbeat SECONDS] [--server-id ID]\n"
    "                            [--tickets on|off] [--silent-control]\n"
    "                            [--cert FILE --key FILE]\n";

namespace {

// Accepts a decimal number only if it spans the whole text, so "80x", " 80" and an empty text
// fail. The lower bound is 0 or 1 depending on allowZero: a remote port may be 0, a local one may
// not.
Result<int64_t> ParsePort(std::string_view text, bool allowZero) {
  int64_t v = -1;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < (allowZero ? 0 : 1) || v > 65535) {
    return Error("invalid port \"" + std::string(text) + "\"");
  }
  return v;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot read " + path);
  std::ostringstream s;
  // An empty file yields an empty string, not an error; only a failed open is reported.
  s << in.rdbuf();
  return s.str();
}

bool Is(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
    // for non-ASCII bytes.
    if (std::tolower(static_cast<unsigned char>(key[i])) !=
        std::tolower(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return true;
}

Result<std::string> String(const json::value& v, std::string_view what) {
  if (!v.is_string()) return Error(std::string(what) + " must be a string");
  return std::string(v.get_string());
}

Result<int64_t> Integer(const json::value& v, std::string_view what) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return static_cast<int64_t>(v.get_uint64());
  return Error(std::string(what) + " must be an integer");
}

// A text goes through ParseTunnel; an object is read key by key, starting from TCP. Keys that
// match nothing are skipped, while a known key with the wrong value type fails the whole tunnel.
Result<protocol::RemoteConfig> TunnelFromJson(const json::value& v) {
  if (v.is_string()) return ParseTunnel(v.get_string());
  if (!v.is_object()) return Error("a tunnel is a text or an object");
  protocol::RemoteConfig rc;
  rc.ProxyType = "TCP";
  for (const auto& [key, val] : v.get_object()) {
    if (Is(key, "remotePort") || Is(key, "localPort")) {
      auto n = Integer(val, key);
      if (!n) return n.error();
      (Is(key, "remotePort") ? rc.RemotePort : rc.LocalPort) = *n;
      continue;
    }
    // Picks the text field the key stands for, so one type check and one assignment serve all
    // five; null marks an unknown key.
    std::string* field = Is(key, "localIp")     ? &rc.LocalIP
                         : Is(key, "remark")    ? &rc.Remark
                         : Is(key, "proxyType") ? &rc.ProxyType
                         : Is(key, "domain")    ? &rc.Domain
                         : Is(key, "httpAuth")  ? &rc.HTTPAuth
                                                : nullptr;
    if (!field) continue;
    auto s = String(val, key);
    if (!s) return s.error();
    *field = *s;
  }
  // Runs after the loop so that both a missing and an empty localIp end up as loopback.
  if (rc.LocalIP.empty()) rc.LocalIP = "127.0.0.1";
  return rc;
}

// Applies one flag that takes a value. An unknown flag also ends up here, and is reported only
// once it has been paired with a value.
Status ApplyFlagValue(Options& o, std::string_view flag, const std::string& value) {
  if (flag == "--listen") {
    o.listen = value;
  } else if (flag == "--threads") {
    int n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || p != value.data() + value.size() || n < 1) {
      return Error("invalid thread count \"" + value + "\"");
    }
    o.threads = n;
  } else if (flag == "--work-heartbeat") {
    double seconds = 0;
    // std::stod throws both for text that is not a number and for one out of range; both become
    // the same error result.
    try {
      seconds = std::stod(value);
    } catch (...) {
      return Error("invalid heartbeat period \"" + value + "\"");
    }
    o.workHeartbeat = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
  } else if (flag == "--server-id") {
    o.serverId = value;
  } else if (flag == "--tickets") {
    if (value != "on" && value != "off") return Error("--tickets takes on or off");
    o.sessionTickets = value == "on";
  } else if (flag == "--cert" || flag == "--key") {
    auto text = ReadFile(value);
    if (!text) return text.error();
    (flag == "--cert" ? o.certPEM : o.keyPEM) = *text;
  } else if (flag == "--token") {
    // Starts a new account with empty lists. Later --tunnel and --result flags attach to the last
    // account, so repeating a token makes a second entry and does not reopen the first.
    o.accounts.push_back({value, {}, {}});
  } else if (flag == "--tunnel" || flag == "--result") {
    // Calling back() on an empty vector is undefined, so this check has to come before either
    // branch below.
    if (o.accounts.empty()) return Error(std::string(flag) + " needs a --token before it");
    if (flag == "--result") {
      o.accounts.back().remoteResult.push_back(value);
    } else {
      auto rc = ParseTunnel(value);
      if (!rc) return rc.error();
      o.accounts.back().tunnels.push_back(*rc);
    }
  } else {
    return Error("unknown option " + std::string(flag));
  }
  return {};
}

}  // namespace

Result<protocol::RemoteConfig> ParseTunnel(std::string_view text) {
  // Only the first colon and the first equals sign split the text, so colons in an IPv6 address do
  // no harm. For "udp:0=[::1]:5353" they sit at 3 and 5, giving kind "udp", remote port "0" and
  // local address "[::1]:5353".
  const auto colon = text.find(':');
  const auto equals = text.find('=');
  // An equals sign before the colon is refused here, since the length computed for the remote port
  // below would otherwise wrap around.
  if (colon == std::string_view::npos || equals == std::string_view::npos || equals < colon) {
    return Error("invalid tunnel \"" + std::string(text) + "\" (want tcp:REMOTE=HOST:PORT)");
  }
  const std::string_view kind = text.substr(0, colon);
  protocol::RemoteConfig rc;
  if (Is(kind, "tcp")) {
    rc.ProxyType = "TCP";
  } else if (Is(kind, "udp")) {
    rc.ProxyType = "UDP";
  } else {
    return Error("invalid tunnel type \"" + std::string(kind) + "\"");
  }
  auto remote = ParsePort(text.substr(colon + 1, equals - colon - 1), true);
  if (!remote) return remote.error();
  auto local = SplitHostPort(text.substr(equals + 1));
  if (!local) return Error("invalid local address: " + local.error().text());
  auto localPort = ParsePort(local->port, false);
  if (!localPort) return localPort.error();
  rc.RemotePort = *remote;
  rc.LocalIP = local->host;
  rc.LocalPort = *localPort;
  return rc;
}

Result<Options> ParseConfig(std::string_view text) {
  boost::system::error_code ec;
  json::value root = json::parse(text, ec);
  if (ec) return Error("configuration: " + ec.message());
  if (!root.is_object()) return Error("configuration: not an object");
  // Starts from the default Options, so a key absent from the file keeps its default. Unknown keys
  // are ignored, unlike unknown flags, which are errors.
  Options o;
  for (const auto& [key, val] : root.get_object()) {
    if (Is(key, "listen") || Is(key, "serverId")) {
      auto s = String(val, key);
      if (!s) return s.error();
      (Is(key, "listen") ? o.listen : o.serverId) = *s;
    } else if (Is(key, "threads")) {
      auto n = Integer(val, key);
      if (!n || *n < 1) return Error("threads must be a positive integer");
      o.threads = static_cast<int>(*n);
    } else if (Is(key, "sessionTickets")) {
      if (!val.is_bool()) return Error("sessionTickets must be true or false");
      o.sessionTickets = val.get_bool();
    } else if (Is(key, "answerControlHeartbeats")) {
      if (!val.is_bool()) return Error("answerControlHeartbeats must be true or false");
      o.answerControlHeartbeats = val.get_bool();
    } else if (Is(key, "workHeartbeat")) {
      if (!val.is_number()) return Error("workHeartbeat must be a number of seconds");
      o.workHeartbeat = std::chrono::duration_cast<Duration>(
          std::chrono::duration<double>(val.to_number<double>()));
    } else if (Is(key, "cert") || Is(key, "key")) {
      // The value is a path, and the file's contents are what gets stored. A relative path is
      // resolved against the working directory, not the configuration file's folder.
      auto path = String(val, key);
      if (!path) return path.error();
      auto pem = ReadFile(*path);
      if (!pem) return pem.error();
      (Is(key, "cert") ? o.certPEM : o.keyPEM) = *pem;
    } else if (Is(key, "accounts")) {
      if (!val.is_array()) return Error("accounts must be a list");
      for (const auto& a : val.get_array()) {
        if (!a.is_object()) return Error("an account is an object");
        Account account;
        for (const auto& [k, v] : a.get_object()) {
          if (Is(k, "token")) {
            auto s = String(v, k);
            if (!s) return s.error();
            account.token = *s;
          } else if (Is(k, "remoteResult") || Is(k, "tunnels")) {
            if (!v.is_array()) return Error(std::string(k) + " must be a list");
            for (const auto& item : v.get_array()) {
              // Both lists share this loop: tunnels may be texts or objects, results must be
              // texts. One bad item fails the whole configuration.
              if (Is(k, "tunnels")) {
                auto rc = TunnelFromJson(item);
                if (!rc) return rc.error();
                account.tunnels.push_back(*rc);
              } else {
                auto s = String(item, k);
                if (!s) return s.error();
                account.remoteResult.push_back(*s);
              }
            }
          }
        }
        // Accounts keep the file's order, so the last one listed is what a later --tunnel or
        // --result extends.
        o.accounts.push_back(std::move(account));
      }
    }
  }
  return o;
}

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // The two flags without a value are handled before the check for a following argument, so
    // either may come last. Help does not stop the loop, so a bad argument after it still gives an
    // error.
    if (flag == "--help" || flag == "-h") {
      cl.help = true;
      continue;
    }
    if (flag == "--silent-control") {
      cl.options.answerControlHeartbeats = false;
      continue;
    }
    if (i + 1 >= args.size()) return Error("option " + flag + " needs a value");
    const std::string& value = args[++i];
    if (flag == "--config") {
      auto text = ReadFile(value);
      if (!text) return text.error();
      auto file = ParseConfig(*text);
      if (!file) return file.error();
      // The file's options replace everything set so far, including settings the file leaves out:
      // "--threads 4 --config f" ends with the file's thread count or the default. Only accounts
      // survive, so they are moved out first and put back ahead of the file's own.
      auto accounts = std::move(cl.options.accounts);
      cl.options = std::move(file.value());
      cl.options.accounts.insert(cl.options.accounts.begin(), accounts.begin(), accounts.end());
      continue;
    }
    if (Status s = ApplyFlagValue(cl.options, flag, value); !s) return s.error();
  }
  return cl;
}

}  // namespace lunvar::devserver
