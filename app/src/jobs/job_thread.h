// Starting the detached threads of background jobs.
#pragma once

#include <functional>

#include "base/error.h"

namespace brackwen {

// Runs `body` on a new detached thread. Fails with the system's error when no thread can be
// created; `body` is then never run.
Status start_job_thread(std::function<void()> body);

// How a job starts its thread; tests pass a starter that fails.
using JobThreadStarter = std::function<Status(std::function<void()>)>;

}  // namespace brackwen
