// The management service's answer to tunnel discovery: a JSON array of
// tunnel records, decoded on its own so that it can be tested and fuzzed
// without a network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace lunvar::client {

// One tunnel of the account as the management service lists it. Missing keys
// read as empty or 0.
struct DiscoveryRecord {
  std::string protocol;      // "protocol", any letter case
  std::string subdomain;     // "subdomain"
  std::string hostname;      // "hostname"
  std::string localAddress;  // "localAddress"
  std::string homeServer;    // "homeServer": the server id, as sent
  std::string remark;        // "remark"
  int64_t remotePort = 0;    // "remotePort"

  bool operator==(const DiscoveryRecord&) const = default;
};

// Decodes the whole body: keys match in any letter case, unknown keys are
// ignored, null reads as empty (a null body is an empty list). Any other
// shape, or a value of the wrong type, gives the one error the user sees:
// "隧道列表格式异常，请检查 Token 是否有效".
Result<std::vector<DiscoveryRecord>> DecodeDiscoveryRecords(std::string_view body);

}  // namespace lunvar::client
