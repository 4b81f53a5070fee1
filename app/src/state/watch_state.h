// WatchJob: the running (or last started) folder watch, kept in App.watch_job.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace brackwen {

struct WatchJob {
  std::vector<std::filesystem::path> folders;  // the trees watched, as listed at the start
  std::shared_ptr<std::atomic<bool>> stop;     // the stop request; the worker holds a reference
  std::shared_ptr<std::atomic<bool>> ended;    // set by the worker as its thread ends
  uint64_t since_unix = 0;                     // when the job started
  bool quarantine = false;                     // the job moves detections into the vault
};

}  // namespace brackwen
