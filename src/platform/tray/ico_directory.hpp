// The directory of an icon file (the Windows icon format): which images it
// holds and where. Pure; the tray picks the image for its size from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace lunvar::platform::tray {

struct IcoImage {
  int width = 0;  // 256 for the format's 0
  int height = 0;
  int bitsPerPixel = 0;
  std::string_view data;  // PNG or DIB bytes, inside the file
  bool png() const { return data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8); }
};

// The images of `file`, or none when it is not an icon file or an entry
// points outside it.
inline std::optional<std::vector<IcoImage>> ReadIcoDirectory(std::string_view file) {
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<uint8_t>(file[at])) |
           static_cast<unsigned>(static_cast<uint8_t>(file[at + 1])) << 8;
  };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (file.size() < 6 || u16(0) != 0 || u16(2) != 1) return std::nullopt;
  const std::size_t count = u16(4);
  if (count == 0 || file.size() < 6 + 16 * count) return std::nullopt;
  std::vector<IcoImage> images;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 16 * i;
    const std::size_t size = u32(entry + 8), offset = u32(entry + 12);
    if (offset > file.size() || size > file.size() - offset || size == 0) return std::nullopt;
    IcoImage image;
    image.width = static_cast<uint8_t>(file[entry]) == 0 ? 256 : static_cast<uint8_t>(file[entry]);
    image.height =
        static_cast<uint8_t>(file[entry + 1]) == 0 ? 256 : static_cast<uint8_t>(file[entry + 1]);
    image.bitsPerPixel = static_cast<int>(u16(entry + 6));
    image.data = file.substr(offset, size);
    images.push_back(image);
  }
  return images;
}

// The image to draw at `size` pixels: the smallest that is at least that
// large, else the largest.
inline const IcoImage* PickIcoImage(const std::vector<IcoImage>& images, int size) {
  const IcoImage* best = nullptr;
  for (const auto& image : images) {
    const bool fits = image.width >= size;
    if (!best) {
      best = &image;
    } else if (fits && (best->width < size || image.width < best->width)) {
      best = &image;
    } else if (!fits && best->width < size && image.width > best->width) {
      best = &image;
    }
  }
  return best;
}

}  // namespace lunvar::platform::tray
