// The management service's discovery answer: arbitrary bodies through the
// decoder; a decoded list written back as JSON decodes to the same list.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "client/discovery_records.hpp"

namespace lunvar::fuzz {

inline std::string CheckDiscovery(std::string_view body) {
  namespace json = boost::json;
  auto records = client::DecodeDiscoveryRecords(body);
  if (!records) {
    if (records.error().text() != "隧道列表格式异常，请检查 Token 是否有效") {
      return "unexpected error text: " + records.error().text();
    }
    return {};
  }
  json::array list;
  for (const auto& r : *records) {
    list.push_back(json::object{{"protocol", r.protocol},         {"remotePort", r.remotePort},
                                {"subdomain", r.subdomain},       {"hostname", r.hostname},
                                {"localAddress", r.localAddress}, {"homeServer", r.homeServer},
                                {"remark", r.remark}});
  }
  auto back = client::DecodeDiscoveryRecords(json::serialize(list));
  if (!back) return "re-encoded records do not decode";
  if (*back != *records) return "records changed on their way through JSON";
  return {};
}

}  // namespace lunvar::fuzz
