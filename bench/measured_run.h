// Running a program to completion and measuring it: wall time and peak resident memory.
//
// For benchmarks that need honest figures of a fresh process (the peak memory of a child is
// its own, not the caller's). Standard input comes from the null device; standard output
// and error go to the null device unless `keep_output` is set. Thread-safe.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/utf8.h"
#include "platform/os_error.h"

extern char** environ;

namespace brackwen::bench {

struct MeasuredRun {
  double wall_seconds = 0;
  uint64_t peak_rss_kib = 0;  // the child's largest resident set
  int exit_code = -1;         // -1 when it ended by a signal
};

// Runs `program` (looked up in PATH when it has no "/") with `arguments` and waits for it.
// Fails with "starting {program}" caused by the system error when it cannot be started.
inline Result<MeasuredRun> run_measured(const std::filesystem::path& program,
                                        const std::vector<std::string>& arguments,
                                        bool keep_output) {
  std::vector<std::string> argv_text = {program.string()};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!keep_output) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = program.string().find('/') == std::string::npos
                     ? posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ)
                     : posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(os_error(rc).wrap("starting {}", display(program)));
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return fail(last_os_error());
  }
  MeasuredRun run;
  run.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.peak_rss_kib = static_cast<uint64_t>(usage.ru_maxrss);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace brackwen::bench
