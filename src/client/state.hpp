// The records the service publishes: groups, tunnels, log entries, visits,
// traffic points, the snapshot of them all, and diagnostic checks.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "config/server.hpp"

namespace lunvar::client {

struct Tunnel {
  std::string ID;
  std::string Group;
  std::string Name;
  std::string Protocol;
  std::string Local;
  std::string Public;
  bool Online = false;
  // Live figures of this run: bytes each way, bytes in the last tick, open
  // relays, accepted visitors, and the last local dial failure while dials fail.
  uint64_t Upload = 0;
  uint64_t Download = 0;
  uint64_t UploadRate = 0;
  uint64_t DownloadRate = 0;
  int Active = 0;
  uint64_t Visits = 0;
  std::string LocalError;
  bool operator==(const Tunnel&) const = default;
};

struct Group {
  config::Server Server;  // its keys come first in the JSON object
  std::string Status = "offline";
  std::string Error;
  int64_t Since = 0;
  std::vector<Tunnel> Tunnels;
  int Active = 0;
};

struct Log {
  uint64_t ID = 0;
  std::string Time;
  std::string Level;
  std::string Group;
  std::string Message;
};

struct Visit {
  std::string Time;
  std::string IP;
  std::string Target;
  std::string Group;
  bool Blocked = false;
  std::string Result = "accepted";  // "accepted", "blocked" or "unreachable"
};

struct Point {
  std::string Time;
  uint64_t Upload = 0;
  uint64_t Download = 0;
};

struct Snapshot {
  std::vector<Group> Groups;
  std::vector<Log> Logs;
  std::vector<Visit> Visits;
  std::vector<Point> History;
  uint64_t Upload = 0;
  uint64_t Download = 0;
  uint64_t UploadRate = 0;
  uint64_t DownloadRate = 0;
  uint64_t VisitCount = 0;
  int64_t UniqueIPs = 0;
  std::string Proxy;  // the proxy in use, "scheme://host:port" without credentials, or ""
};

struct Check {
  std::string Name;
  std::string Status;  // "pass", "fail" or "skip"
  std::string Detail;
  int64_t Duration = 0;  // whole milliseconds
};

// JSON forms with the exact keys; every list is an array, never null.
boost::json::value ToJSON(const Tunnel&);
boost::json::value ToJSON(const Group&);
boost::json::value ToJSON(const Log&);
boost::json::value ToJSON(const Visit&);
boost::json::value ToJSON(const Point&);
boost::json::value ToJSON(const Snapshot&);
boost::json::value ToJSON(const Check&);
boost::json::value ToJSON(const std::vector<Check>&);

}  // namespace lunvar::client
