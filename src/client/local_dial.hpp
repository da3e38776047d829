// The log line for a local service that could not be dialled.
#pragma once

#include <string>

#include "common/error.hpp"

namespace lunvar::client {

// "本地服务不可达: <target>"; when the reason is this process running out
// of descriptors, a line that names that cause instead, since the local
// service is then not at fault.
std::string LocalDialLog(const std::string& target, const Error& error);

}  // namespace lunvar::client
