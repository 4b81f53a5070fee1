// Where the full scan starts.
//
// One process-wide value: the system disk's root, unless the test shell stored another folder
// from its --full-scan-root flag at start-up, before App was built, so that a test can give the
// full scan a tree of its own; the window program never stores one. The first store wins;
// reading and storing are thread-safe.
#pragma once

#include <filesystem>

namespace brackwen {

// Stores `root` as the full scan's root unless one was stored already. Returns true when this
// call stored it.
bool set_full_scan_root(std::filesystem::path root);

// The stored root, else system_disk_root(). The scan job builds the full plan from it.
std::filesystem::path full_scan_root();

}  // namespace brackwen
