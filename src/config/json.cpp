/*
 * Converts settings between JSON text, a JSON value tree and the Config record. Reading goes from
 * ParseJSON to Decode, which lays the keys it finds over a record the caller has already filled,
 * so absent keys keep their earlier values. Writing goes through ToJSON and PrettyPrint. Neither
 * direction validates settings or protects and recovers the token; callers do that around these
 * functions.
 */
#include "config/json.hpp"

#include "common/strings.hpp"

#include <boost/json.hpp>

namespace lunvar::config {
namespace json = boost::json;

namespace detail {

bool KeyIs(std::string_view key, std::string_view name) { return EqualFold(key, name); }

const char* KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string:
      return "string";
    case json::kind::bool_:
      return "bool";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
    case json::kind::null:
      return "null";
    // The remaining kinds are signed, unsigned and floating-point numbers, which share one name in
    // messages.
    default:
      return "number";
  }
}

Error TypeError(const json::value& v, std::string_view field, std::string_view want) {
  return Error("cannot unmarshal " + std::string(KindName(v)) + " into field " +
               std::string(field) + " of type " + std::string(want));
}

// Null counts as success and leaves `out` alone, so a null theme read over the defaults stays
// "blue". ReadBool follows the same rule.
Status ReadString(const json::value& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, field, "string");
  // Copied by length, so a NUL character inside the string does not cut it short.
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

Status ReadBool(const json::value& v, std::string_view field, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return TypeError(v, field, "bool");
  out = v.get_bool();
  return {};
}

}  // namespace detail

namespace {
using detail::KeyIs;
using detail::ReadBool;
using detail::ReadString;
using detail::TypeError;

// Unlike the scalar readers, null here empties the list. The new list is built aside and moved in
// at the end, so a wrong item leaves `out` as it was.
Status ReadStringList(const json::value& v, std::string_view field, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return TypeError(v, field, "[]string");
  std::vector<std::string> list;
  list.reserve(v.get_array().size());
  for (const auto& item : v.get_array()) {
    // A fresh string for each item means a null item becomes an empty entry: ["a", null] gives "a"
    // and "".
    std::string s;
    if (Status st = ReadString(item, field, s); !st) return st;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

// A null item or missing keys leave the corresponding fields empty; Validate later refuses a
// server with an empty ID.
Status ReadServer(const json::value& v, Server& s) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, "servers", "Server");
  for (const auto& [key, val] : v.get_object()) {
    Status st;
    if (KeyIs(key, "id"))
      st = ReadString(val, "servers.id", s.ID);
    else if (KeyIs(key, "name"))
      st = ReadString(val, "servers.name", s.Name);
    else if (KeyIs(key, "address"))
      st = ReadString(val, "servers.address", s.Address);
    // An unknown key sets nothing and leaves `st` at success, so it is skipped.
    if (!st) return st;
  }
  return {};
}

// The array replaces the whole server list rather than merging by ID: one server in the file means
// the built-in ones are gone. As with string lists, null clears and an error changes nothing.
Status ReadServers(const json::value& v, std::vector<Server>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return TypeError(v, "servers", "[]Server");
  std::vector<Server> list;
  list.reserve(v.get_array().size());
  for (const auto& item : v.get_array()) {
    Server s;
    if (Status st = ReadServer(item, s); !st) return st;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

// Maps one top-level key to its field. A new setting needs a line here and one in ToJSON, or it
// will not survive a save and a load.
Status ReadField(std::string_view key, const json::value& v, Config& c) {
  if (KeyIs(key, "token")) return ReadString(v, "token", c.Token);
  if (KeyIs(key, "clientId")) return ReadString(v, "clientId", c.ClientID);
  if (KeyIs(key, "autoReconnect")) return ReadBool(v, "autoReconnect", c.AutoReconnect);
  if (KeyIs(key, "autoConnect")) return ReadStringList(v, "autoConnect", c.AutoConnect);
  if (KeyIs(key, "theme")) return ReadString(v, "theme", c.Theme);
  if (KeyIs(key, "accent")) return ReadString(v, "accent", c.Accent);
  if (KeyIs(key, "logLevel")) return ReadString(v, "logLevel", c.LogLevel);
  if (KeyIs(key, "autostart")) return ReadBool(v, "autostart", c.Autostart);
  if (KeyIs(key, "proxy")) return ReadString(v, "proxy", c.Proxy);
  if (KeyIs(key, "servers")) return ReadServers(v, c.Servers);
  if (KeyIs(key, "blacklist")) return ReadStringList(v, "blacklist", c.Blacklist);
  if (KeyIs(key, "notifications")) return ReadBool(v, "notifications", c.Notifications);
  return {};  // unknown keys are ignored
}

json::array StringArray(const std::vector<std::string>& list) {
  json::array a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

void AppendIndent(std::string& out, size_t depth) {
  out.push_back('\n');
  out.append(depth * 2, ' ');
}

// `depth` is the level of the value's own brackets; its children go one level deeper. For
// {"a":[1]} from depth 0, "a" is indented by two spaces, 1 by four, the closing ] by two and the
// closing } by none.
void Pretty(const json::value& v, size_t depth, std::string& out) {
  switch (v.kind()) {
    case json::kind::object: {
      const auto& o = v.get_object();
      // Empty containers stay on one line; the general path would put a line break between the
      // brackets.
      if (o.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, val] : o) {
        if (!first) out.push_back(',');
        first = false;
        AppendIndent(out, depth + 1);
        // Serialized as a JSON string so that the key gets its quotes and any escapes it needs.
        out += json::serialize(json::string_view(key));
        out += ": ";
        Pretty(val, depth + 1, out);
      }
      AppendIndent(out, depth);
      out.push_back('}');
      return;
    }
    case json::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : a) {
        if (!first) out.push_back(',');
        first = false;
        AppendIndent(out, depth + 1);
        Pretty(item, depth + 1, out);
      }
      AppendIndent(out, depth);
      out.push_back(']');
      return;
    }
    // Scalars have no inner layout, so the library's compact form serves.
    default:
      out += json::serialize(v);
      return;
  }
}

}  // namespace

json::value ToJSON(const Server& server) {
  json::object o;
  o["id"] = server.ID;
  o["name"] = server.Name;
  o["address"] = server.Address;
  return o;
}

// The object keeps insertion order, so the order of these assignments is the key order in the
// saved file.
json::value ToJSON(const Config& cfg) {
  json::object o;
  // Written exactly as held: Save passes a copy whose token is already protected, while any other
  // caller gets the token as it stands in `cfg`.
  o["token"] = cfg.Token;
  o["clientId"] = cfg.ClientID;
  o["autoReconnect"] = cfg.AutoReconnect;
  o["autoConnect"] = StringArray(cfg.AutoConnect);
  o["theme"] = cfg.Theme;
  o["accent"] = cfg.Accent;
  o["logLevel"] = cfg.LogLevel;
  o["autostart"] = cfg.Autostart;
  o["proxy"] = cfg.Proxy;
  json::array servers;
  servers.reserve(cfg.Servers.size());
  for (const auto& s : cfg.Servers) servers.push_back(ToJSON(s));
  o["servers"] = std::move(servers);
  o["blacklist"] = StringArray(cfg.Blacklist);
  o["notifications"] = cfg.Notifications;
  return o;
}

// Keys are applied one by one, so after an error `cfg` keeps the fields read before the bad one. A
// null document changes nothing and succeeds.
Status Decode(const json::value& v, Config& cfg) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return Error("cannot unmarshal " + std::string(detail::KindName(v)) +
                 " into value of type Config");
  }
  for (const auto& [key, val] : v.get_object()) {
    if (Status s = ReadField(key, val, cfg); !s) return s;
  }
  return {};
}

// Starts from Default(), so a value without "clientId" yields a newly generated one on each call.
Result<Config> FromJSON(const json::value& v) {
  Config cfg = Default();
  if (Status s = Decode(v, cfg); !s) return s.error();
  return cfg;
}

Result<json::value> ParseJSON(std::string_view text) {
  json::parse_options opt;
  // Nesting deeper than this is a parse error, which also bounds the recursion of Pretty over a
  // parsed value.
  opt.max_depth = 1000;
  json::stream_parser p(json::storage_ptr(), opt);
  boost::system::error_code ec;
  const size_t used = p.write(text.data(), text.size(), ec);
  // write() refuses text after a complete value; finish() catches a value that never ended, such
  // as "{", reported at offset 1. release() needs both to have succeeded.
  if (!ec) p.finish(ec);
  if (ec) return Error(ec.message() + " at offset " + std::to_string(used));
  return p.release();
}

// Adds no newline after the last bracket.
std::string PrettyPrint(const json::value& v) {
  std::string out;
  Pretty(v, 0, out);
  return out;
}

std::string EncodeIndented(const Config& cfg) {
  return PrettyPrint(ToJSON(cfg));
}

}  // namespace lunvar::config
