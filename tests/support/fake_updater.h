// A fake ClamAV updater for tests: a shell script that plays one case (prints lines, copies a
// container, exits with a code), found through BRACKWEN_FRESHCLAM.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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

}  // namespace brackwen::testing
