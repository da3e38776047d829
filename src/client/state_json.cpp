/*
 * Converts the published records into Boost.JSON values that own copies of the data, so a result
 * stays valid after its record is gone. A snapshot nests the other conversions: its groups go
 * through Array, which calls the overload for each group, which in turn does the same for its
 * tunnels. Keys are spelled out as literals, so renaming a C++ member leaves the output unchanged,
 * while a new member appears only once it is added here.
 */
#include <boost/json.hpp>

#include "client/state.hpp"

namespace lunvar::client {
namespace json = boost::json;

namespace {
// The element type selects the ToJSON overload. An empty vector gives [], which keeps lists from
// ever being null.
template <class T>
json::array Array(const std::vector<T>& items) {
  json::array a;
  a.reserve(items.size());
  for (const auto& item : items) a.push_back(ToJSON(item));
  return a;
}
}  // namespace

json::value ToJSON(const Tunnel& t) {
  return json::object{{"id", t.ID},         {"group", t.Group},   {"name", t.Name},
                      {"protocol", t.Protocol}, {"local", t.Local}, {"public", t.Public},
                      {"online", t.Online}, {"upload", t.Upload}, {"download", t.Download},
                      {"uploadRate", t.UploadRate}, {"downloadRate", t.DownloadRate},
                      {"active", t.Active}, {"visits", t.Visits}, {"localError", t.LocalError}};
}

// The server is flattened into the group's own object, and only its id, name and address are
// copied; other server settings stay out.
json::value ToJSON(const Group& g) {
  json::object o;
  o["id"] = g.Server.ID;
  o["name"] = g.Server.Name;
  o["address"] = g.Server.Address;
  o["status"] = g.Status;
  o["error"] = g.Error;
  o["since"] = g.Since;
  o["tunnels"] = Array(g.Tunnels);
  o["active"] = g.Active;
  return o;
}

json::value ToJSON(const Log& l) {
  return json::object{{"id", l.ID},       {"time", l.Time},       {"level", l.Level},
                      {"group", l.Group}, {"message", l.Message}};
}

json::value ToJSON(const Visit& v) {
  return json::object{{"time", v.Time},   {"ip", v.IP},           {"target", v.Target},
                      {"group", v.Group}, {"blocked", v.Blocked}, {"result", v.Result}};
}

json::value ToJSON(const Point& p) {
  return json::object{{"time", p.Time}, {"upload", p.Upload}, {"download", p.Download}};
}

json::value ToJSON(const Snapshot& s) {
  json::object o;
  o["groups"] = Array(s.Groups);
  o["logs"] = Array(s.Logs);
  o["visits"] = Array(s.Visits);
  o["history"] = Array(s.History);
  o["upload"] = s.Upload;
  o["download"] = s.Download;
  o["uploadRate"] = s.UploadRate;
  o["downloadRate"] = s.DownloadRate;
  o["visitCount"] = s.VisitCount;
  o["uniqueIPs"] = s.UniqueIPs;
  o["proxy"] = s.Proxy;
  return o;
}

json::value ToJSON(const Check& c) {
  return json::object{{"name", c.Name}, {"status", c.Status}, {"detail", c.Detail},
                      {"duration", c.Duration}};
}

json::value ToJSON(const std::vector<Check>& checks) { return Array(checks); }

}  // namespace lunvar::client
