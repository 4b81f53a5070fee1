// Running a program to completion and measuring it: wall time and peak resident memory.
//
// For benchmarks that need honest figures of a fresh process (the peak memory of a child is
// its own, not the caller's). Standard input comes from the null device; standard output
// and error go to the null device unless `keep_output` is set. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace brackwen {

struct MeasuredRun {
  double wall_seconds = 0;
  uint64_t peak_rss_kib = 0;  // the child's largest resident set
  int exit_code = -1;         // -1 when it ended by a signal
};

// Runs `program` (looked up in PATH when it has no "/") with `arguments` and waits for it.
// Fails with "starting {program}" caused by the system error when it cannot be started.
Result<MeasuredRun> run_measured(const std::filesystem::path& program,
                                 const std::vector<std::string>& arguments, bool keep_output);

}  // namespace brackwen
