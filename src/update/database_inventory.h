// The inventory of installed ClamAV containers: the header of each .cvd and .cld file.
#pragma once

#include <filesystem>

#include "clamav/cvd_header.h"

namespace brackwen {

// The headers of the containers directly in `folder` (names ending in ".cvd" or ".cld", ASCII
// letters in any case), sorted by file name byte by byte, as a JSON array of
// cvd_header_to_value() objects. A folder that cannot be listed gives the empty list; an entry
// that cannot be opened, holds fewer than 512 bytes or has no valid header is left out. Never
// fails; thread-safe.
Json database_inventory_value(const std::filesystem::path& folder);

}  // namespace brackwen
