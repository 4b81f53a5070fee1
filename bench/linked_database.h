// A data folder's signature database made from a generated one without copying its gigabytes.
#pragma once

#include <filesystem>
#include <system_error>

namespace brackwen::bench {

// The files of `from` in `to`, hard-linked (copied where links cannot be made); files already
// in `to` are kept.
inline void link_database(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to);
  for (const auto& entry : std::filesystem::directory_iterator(from)) {
    const std::filesystem::path target = to / entry.path().filename();
    if (std::filesystem::exists(target)) continue;
    std::error_code error;
    std::filesystem::create_hard_link(entry.path(), target, error);
    if (error) std::filesystem::copy_file(entry.path(), target);
  }
}

}  // namespace brackwen::bench
