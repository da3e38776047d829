/*
 * Turns the response body into records in two layers: the decoder checks that the whole is an
 * array, and a reader per element fills one record key by key. Failure travels up as a bool and
 * becomes the single user-facing error at the top, so one bad element rejects the entire list.
 */
#include "client/discovery_records.hpp"

#include <boost/json.hpp>

#include "common/strings.hpp"

namespace lunvar::client {
namespace json = boost::json;

namespace {

// Null leaves the target untouched. With keys differing only in case, {"remark":"a","Remark":null}
// therefore keeps "a".
bool ReadText(const json::value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = std::string(v.get_string());
  return true;
}

bool ReadRecord(const json::value& v, DiscoveryRecord& r) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& [key, val] : v.get_object()) {
    bool ok = true;
    if (EqualFold(key, "protocol")) ok = ReadText(val, r.protocol);
    else if (EqualFold(key, "subdomain")) ok = ReadText(val, r.subdomain);
    else if (EqualFold(key, "hostname")) ok = ReadText(val, r.hostname);
    else if (EqualFold(key, "localAddress")) ok = ReadText(val, r.localAddress);
    else if (EqualFold(key, "homeServer")) ok = ReadText(val, r.homeServer);
    else if (EqualFold(key, "remark")) ok = ReadText(val, r.remark);
    else if (EqualFold(key, "remotePort")) {
      // Only integers are taken: 80.0 is a double and fails, as does an integer above INT64_MAX.
      if (val.is_int64()) r.remotePort = val.get_int64();
      else if (val.is_uint64() && val.get_uint64() <= uint64_t(INT64_MAX)) r.remotePort = int64_t(val.get_uint64());
      else ok = val.is_null();
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<DiscoveryRecord>> DecodeDiscoveryRecords(std::string_view body) {
  const Error bad("隧道列表格式异常，请检查 Token 是否有效");
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return bad;
  std::vector<DiscoveryRecord> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return bad;
  for (const auto& item : v.get_array()) {
    DiscoveryRecord r;
    // A null element passes and is stored as a default record, so positions in the result match
    // those in the array.
    if (!ReadRecord(item, r)) return bad;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace lunvar::client
