/*
 * Reduces a client snapshot to the tray icon's state, its tooltip and one menu line. TrayViewOf
 * picks the variant first and derives the state line from it, so icon and text agree; the
 * functions keep no state between calls.
 */
#include "desktop/tray_view.hpp"

#include <cstdio>

namespace lunvar::desktop {

using platform::tray::Variant;

Variant TrayVariant(const client::Snapshot& snap) {
  int inUse = 0, online = 0, waiting = 0;
  for (const auto& g : snap.Groups) {
    if (g.Status == "offline") continue;
    ++inUse;
    online += g.Status == "online";
    waiting += g.Status == "connecting" || g.Status == "reconnecting";
  }
  // Without the inUse test an empty list would compare 0 with 0 and show as all online. A server
  // in "error" counts as in use, so one online and one failed give SomeOnline.
  if (inUse > 0 && online == inUse) return Variant::AllOnline;
  if (online > 0) return Variant::SomeOnline;
  if (waiting > 0) return Variant::Connecting;
  return Variant::Offline;
}

namespace {

std::string StateLine(Variant v, const client::Snapshot& snap) {
  switch (v) {
    case Variant::AllOnline: return "状态：全部在线";
    case Variant::SomeOnline: return "状态：部分在线";
    case Variant::Connecting: return "状态：正在连接";
    case Variant::Offline: break;
  }
  for (const auto& g : snap.Groups) {
    if (g.Status == "error") return "状态：连接异常";
  }
  return "状态：未连接";
}

}  // namespace

platform::tray::View TrayViewOf(const client::Snapshot& snap) {
  int online = 0;
  for (const auto& g : snap.Groups) online += g.Status == "online";
  const Variant v = TrayVariant(snap);
  return {v,
          "Lunvar · " + std::to_string(online) + "/" + std::to_string(snap.Groups.size()) +
              " 个服务器在线 · ↑ " + FormatBytes(snap.Upload) + " ↓ " + FormatBytes(snap.Download),
          StateLine(v, snap)};
}

std::string FormatBytes(uint64_t bytes) {
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // 1536 is divided once and prints as "1.5 KB". The bound on unit keeps larger values in TB
  // instead of reading past the table.
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[48];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  }
  return text;
}

}  // namespace lunvar::desktop
