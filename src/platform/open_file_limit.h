// The process's limit on open files.
//
// A folder walk keeps a descriptor open for every level it is inside and the scan pool reads
// files in parallel, so the usual soft limit of 1,024 can cut a deep tree short. The program
// raises the soft limit to the hard limit once at start. Thread-safe, but meant for start-up.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace brackwen {

// Raises the soft limit on open files to the hard limit. Returns the limit now in force; fails
// with the system's error, leaving the limit as it was.
Result<uint64_t> raise_open_file_limit();

}  // namespace brackwen
