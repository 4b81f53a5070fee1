// The local-model job slot and the runtime commands: ai_start, ai_stop, ai_get_model,
// ai_status, and the stop of the runtime at exit.
//
// Every piece of local-model work (starting the runtime, fetching a model, explaining a
// detection) runs as one background job on a detached thread of its own that holds a reference
// to App; at most one runs at a time. The slot (a JobSlot) lives in App.ai: check_ai_busy takes
// it in one step under the lock, finish_ai_job gives it back and records a failure. Failures inside
// a job never fail the command that started it; they show as `error` in ai_status and the models
// list. No exception leaves a job thread. Command bodies may run on any worker thread.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "ai/runtime_settings.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "jobs/job_thread.h"
#include "state/app.h"

namespace brackwen {

// The busy texts, one per kind of job.
inline constexpr std::string_view kBusyStartingRuntime = "starting the runtime";
inline constexpr std::string_view kBusyDownloading = "downloading the model";
inline constexpr std::string_view kBusyCopying = "copying the model";
inline constexpr std::string_view kBusyExplaining = "explaining";

// Takes the slot for the job named `busy`: clears `error`, sets `done` and `total` to 0. Fails
// with "the local model is busy: {running job}" when a job holds it, changing nothing.
Status check_ai_busy(Guarded<AiState>& ai, std::string_view busy);

// Gives the slot back; a failure is recorded in `error` as its message and causes.
void finish_ai_job(Guarded<AiState>& ai, const Status& outcome);

// Runs `job` on a thread of its own as the job that holds the slot, then gives the slot back
// with the job's outcome; an exception ends the job as a failure. When no thread can be made,
// the slot is given back at once and the call fails with "starting the job" caused by the
// system's error.
// REQUIRES: the caller took the slot with check_ai_busy.
Status run_ai_job(const std::shared_ptr<App>& app, std::function<Status()> job,
                  const JobThreadStarter& start_thread);

// The settings of a runtime of this program that answers: the one this process started, or the
// one the pid file proves an earlier run started. Without one, the runtime is started (no lock
// held) and held in `started_runtime`. Fails with the start's error, so nothing is ever asked of
// another server on the port.
Result<RuntimeSettings> ensure_runtime(App& app);

// ai_start: takes the slot with "starting the runtime" and starts ensure_runtime as the job.
// Fails with the slot's refusal.
Status start_ai_runtime(const std::shared_ptr<App>& app,
                        const JobThreadStarter& start_thread = start_job_thread);

// ai_stop: stops the runtime this process holds, else the one the pid file proves, whatever job
// runs; on success this process no longer counts as having started it. Fails with
// stop_runtime's error.
Status stop_ai_runtime(App& app);

// ai_get_model: refuses a name the built-in catalog does not hold ("{} is not in our list"),
// then takes the slot ("copying the model" or "downloading the model") and starts the job: the
// copy from the user's own store, or the pull through the runtime (started when needed; the
// job fails with the start's error) with its progress in `done` and `total`.
Status start_get_model(const std::shared_ptr<App>& app, std::string_view model, bool copy,
                       const JobThreadStarter& start_thread = start_job_thread);

// ai_status: {busy, done, total, error, explained, model, runtime_found}. Holds App.ai across
// the look-up of the explanation model (and, on first use, the machine probe). Never fails.
Json ai_status_json(App& app);

// The exit step: stops the runtime when this process started it, ignoring any error; a runtime
// that something else started keeps running. A start of the runtime under way is waited for
// first, at most kExitRuntimeStartWait (its own limit is 10 s), so that what it starts goes too.
inline constexpr std::chrono::seconds kExitRuntimeStartWait{12};
void stop_runtime_on_exit(App& app);

}  // namespace brackwen
