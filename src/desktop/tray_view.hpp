// What the tray icon tells about the connections, from a snapshot.
#pragma once

#include <cstdint>
#include <string>

#include "client/state.hpp"
#include "platform/tray/tray.hpp"

namespace lunvar::desktop {

// Servers in use are those not "offline". None in use, or all of them in
// "error": Offline. All in use online: AllOnline; some: SomeOnline; none
// online but one connecting or reconnecting: Connecting.
platform::tray::Variant TrayVariant(const client::Snapshot& snap);

// The variant with its tooltip ("Lunvar · 1/4 个服务器在线 · ↑ 1.5 KB ↓ 20.0 MB")
// and menu line ("状态：部分在线").
platform::tray::View TrayViewOf(const client::Snapshot& snap);

// The interface's byte text: "0 B", "1023 B", "1.5 KB", ... up to "TB".
std::string FormatBytes(uint64_t bytes);

}  // namespace lunvar::desktop
