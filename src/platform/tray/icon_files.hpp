// The icon files of the Windows notification area, made at build time from
// the product icon and its state variants (assets/icons/make-ico.sh) and
// compiled in: "/lunvar.ico", "/lunvar-online.ico", "/lunvar-partial.ico",
// "/lunvar-connecting.ico" and "/lunvar-offline.ico", each with PNG images of
// 16, 32, 48 and 256 pixels.
#pragma once

#include <string>
#include <string_view>

#include "desktop/assets.hpp"
#include "platform/tray/tray.hpp"

namespace lunvar::platform::tray {

const desktop::Asset* FindIconFile(std::string_view path);

// The product icon, shown until the first state is known.
inline constexpr char kProductIconFile[] = "/lunvar.ico";

// The icon file of a state variant, such as "/lunvar-online.ico".
inline std::string IconFileAsset(Variant variant) {
  switch (variant) {
    case Variant::AllOnline: return "/lunvar-online.ico";
    case Variant::SomeOnline: return "/lunvar-partial.ico";
    case Variant::Connecting: return "/lunvar-connecting.ico";
    case Variant::Offline: break;
  }
  return "/lunvar-offline.ico";
}

}  // namespace lunvar::platform::tray
