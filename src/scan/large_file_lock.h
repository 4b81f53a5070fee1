// The process-wide lock that lets only one file larger than kLargeFileBytes be read and scanned
// at a time, across every scan and the folder watch, so memory stays bounded however many
// workers run. Nothing else is taken while it is held, so it takes part in no lock cycle.
#pragma once

#include <mutex>

namespace brackwen {

// The one lock; it lives as long as the process and starts unlocked.
std::mutex& large_file_lock();

}  // namespace brackwen
