// The machine's load average, printed beside a benchmark's figures so that they can be judged.
#pragma once

#include <fmt/format.h>

#include <fstream>
#include <string>

namespace brackwen::bench {

// "1-min 5-min 15-min" as /proc/loadavg gives them; empty fields when it cannot be read.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

}  // namespace brackwen::bench
