// Shared pieces of the application core tests: a data folder with an own hash list that knows
// the EICAR file, and waiting for a scan job.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "commands/test_files.h"
#include "jobs/scan_job.h"
#include "state/app.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace brackwen::testing {

// Writes db/hashes/own.txt into `home` with the EICAR file's SHA-256.
inline void write_eicar_hash_list(const TempDir& home) {
  home.write("db/hashes/own.txt", sha256_hex(eicar_test_text()) + " Eicar-Own\n");
}

// Waits until the current scan job has its result; fails the test after `limit`.
inline std::shared_ptr<ScanJob> wait_for_scan(
    App& app, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::shared_ptr<ScanJob> job = app.scan_job.copy();
    if (job && !scan_job_running(*job)) return job;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the scan did not finish";
      return job;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace brackwen::testing
