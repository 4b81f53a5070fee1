// A fake ClamAV updater for tests: a shell script that plays one case (prints lines, copies a
// container, exits with a code), found through BRACKWEN_FRESHCLAM.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace brackwen::testing {

// Writes `script` as an executable /bin/sh script named "fake-freshclam" in `dir`; returns its
// path. The script sees the updater's arguments ("--config-file=PATH", "--stdout").
inline std::filesystem::path write_fake_updater(const TempDir& dir, std::string_view script) {
  const std::filesystem::path path =
      dir.write("fake-freshclam", "#!/bin/sh\n" + std::string(script));
  std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
  return path;
}

// Whether process `pid` (one that a fake updater started) has ended; a zombie counts. Waits up
// to 10 s for a kill to land.
inline bool process_ended(uint32_t pid) {
  for (int i = 0; i < 200; ++i) {
    auto arguments = process_command_line(pid);
    if (!arguments || arguments->empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace brackwen::testing
