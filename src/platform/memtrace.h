// Memory checkpoints: with BRACKWEN_MEMTRACE set (to anything, even empty), each checkpoint
// writes "\tmemtrace {label}: rss {MiB} MB" to standard error, the resident size of this
// process as the system's "ps" reports it (0 when ps is missing or answers otherwise).
// Costs one environment look-up when the variable is unset. Thread-safe.
#pragma once

#include <string_view>

namespace brackwen {

void memtrace(std::string_view label);

}  // namespace brackwen
