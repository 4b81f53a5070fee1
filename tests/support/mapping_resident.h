// How much of one memory mapping of this process is resident, from /proc/self/smaps.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace brackwen::testing {

// The resident KiB of the mapping that holds `address`; 0 when no mapping holds it.
inline uint64_t resident_kib_of_mapping(const void* address) {
  const auto wanted = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    const std::size_t dash = line.find('-');
    const std::size_t space = line.find(' ');
    if (dash != std::string::npos && dash < space) {
      const uint64_t begin = std::stoull(line.substr(0, dash), nullptr, 16);
      const uint64_t end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
      inside = begin <= wanted && wanted < end;
    } else if (inside && line.rfind("Rss:", 0) == 0) {
      return std::stoull(line.substr(4));
    }
  }
  return 0;
}

}  // namespace brackwen::testing
