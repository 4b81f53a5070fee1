// Running a program as a whole process from a benchmark: its wall, user and system time, and the
// median of a series of such figures.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace brackwen::bench {

struct TimedRun {
  double wall = 0;     // seconds
  double user = 0;     // seconds of CPU time in user mode, all threads
  double system = 0;   // seconds of CPU time in the kernel, all threads
  int exit_code = -1;  // -1 when it did not exit normally
};

// Runs `argv` (argv[0] looked up on the search path unless it holds a slash) with its output
// discarded and BRACKWEN_HOME set to `home`, and waits for it.
inline TimedRun run_timed(const std::vector<std::string>& argv, const std::filesystem::path& home) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::setenv("BRACKWEN_HOME", home.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  TimedRun run;
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.user = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
  run.system = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

inline double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

}  // namespace brackwen::bench
