// Small PE images for tests: just the headers the section reader looks at.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace brackwen {

// A PE image with the given section table entries (raw size, raw offset), padded to `length`.
inline std::string pe_image(const std::vector<std::pair<uint32_t, uint32_t>>& sections,
                            size_t length, int count_override = -1) {
  std::string image(length, '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<char>(v >> (8 * i));
  };
  auto put16 = [&](size_t at, uint16_t v) {
    image[at] = static_cast<char>(v);
    image[at + 1] = static_cast<char>(v >> 8);
  };
  image[0] = 'M', image[1] = 'Z';
  put32(60, 64);
  image.replace(64, 4, std::string("PE\0\0", 4));
  put16(64 + 6, static_cast<uint16_t>(count_override >= 0 ? count_override : sections.size()));
  put16(64 + 20, 16);  // optional header size
  const size_t table = 64 + 24 + 16;
  for (size_t i = 0; i < sections.size() && table + 40 * i + 24 <= length; ++i) {
    put32(table + 40 * i + 16, sections[i].first);
    put32(table + 40 * i + 20, sections[i].second);
  }
  return image;
}

}  // namespace brackwen
