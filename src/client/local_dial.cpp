/*
 * Picks the log line for a failed local dial by searching the error's text for the system's own
 * wording of the descriptor-limit codes.
 */
#include "client/local_dial.hpp"

#include <cerrno>
#include <system_error>

namespace lunvar::client {

namespace {

bool Mentions(const std::string& text, int code) {
  return text.find(std::system_category().message(code)) != std::string::npos;
}

}  // namespace

std::string LocalDialLog(const std::string& target, const Error& error) {
  // EMFILE is the per-process limit, ENFILE the system-wide one.
  if (Mentions(error.text(), EMFILE) || Mentions(error.text(), ENFILE)) {
    return "系统可用的文件描述符已用尽，无法连接本地服务 " + target + ": " + error.text();
  }
  return "本地服务不可达: " + target;
}

}  // namespace lunvar::client
