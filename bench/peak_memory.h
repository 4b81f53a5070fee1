// The process's peak resident memory, to print beside a benchmark's figures.
#pragma once

#include <fstream>
#include <string>

namespace brackwen::bench {

// The peak resident memory in MiB, from /proc/self/status (VmHWM); 0 when it cannot be read.
inline double peak_resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Resets the peak to the memory in use now (Linux 4.0 and later), so that each step shows its
// own.
inline void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace brackwen::bench
