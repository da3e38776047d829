// The command line and configuration file of lunvar-tunnel-server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "tunnel_server.hpp"

namespace lunvar::devserver {

// "tcp:20001=127.0.0.1:8080" or "udp:0=[::1]:5353"; a remote port of 0 picks one.
Result<protocol::RemoteConfig> ParseTunnel(std::string_view text);

// The server options in a JSON text:
// {"listen": "127.0.0.1:5432", "threads": 2, "workHeartbeat": 15, "serverId": "dev-1",
//  "sessionTickets": true,
//  "cert": "file.pem", "key": "file.pem",
//  "accounts": [{"token": "T", "remoteResult": ["..."],
//                "tunnels": ["tcp:20001=127.0.0.1:8080",
//                            {"proxyType": "udp", "remotePort": 20002, "localIp": "127.0.0.1",
//                             "localPort": 5353, "remark": "dns", "domain": ""}]}]}
// Keys are case-insensitive; workHeartbeat is in seconds; "answerControlHeartbeats": false
// keeps the control connections silent.
Result<Options> ParseConfig(std::string_view json);

struct CommandLine {
  Options options;
  bool help = false;
};

// --listen HOST:PORT, --token T (starts an account), --tunnel TUNNEL and --result TEXT (for the
// last token), --config FILE, --threads N, --work-heartbeat SECONDS, --server-id ID,
// --tickets on|off, --cert FILE, --key FILE, --silent-control, --help. Options after --config add
// to or override the file's.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

extern const char* const kUsage;

}  // namespace lunvar::devserver
