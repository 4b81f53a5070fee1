/*
 * Runs the local-model work as background jobs that share one slot in App.ai. A start command
 * claims the slot, then hands its work to run_ai_job, which gives the slot back on every path,
 * whether the job ends, throws or never gets a thread. Jobs that need the model go through
 * ensure_runtime, which reuses a runtime that answers or starts one and keeps its handle in
 * App.ai. Slow work in the jobs runs without that lock, so progress can be read meanwhile.
 */
#include "jobs/ai_jobs.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "ai/model_catalog.h"
#include "ai/model_pull.h"
#include "ai/model_store.h"
#include "ai/rated_catalog.h"
#include "ai/runtime_binary.h"
#include "ai/runtime_process.h"

namespace brackwen {
namespace {

bool in_catalog(std::string_view model) {
  for (const Model& entry : builtin_catalog().models) {
    if (entry.name == model) return true;
  }
  return false;
}

// The runtime this process started, if any; the handle outlives the lock.
std::shared_ptr<RuntimeProcess> started_runtime(App& app) {
  std::lock_guard lock(app.ai->mutex);
  return app.ai->value.started_runtime;
}

// Whether the job that holds the slot is a start of the runtime.
bool starting_runtime(App& app) {
  std::lock_guard lock(app.ai->mutex);
  const auto job = app.ai->value.slot.job();
  return job && *job == kBusyStartingRuntime;
}

Status get_model(App& app, const std::string& model, bool copy) {
  // A copy needs only the settings, so it works without starting the runtime.
  if (copy) {
    auto copied = import_model(runtime_settings(app.data_home), model);
    if (!copied) return fail(copied.error());
    return {};
  }
  // Only a runtime of this program is asked: without one, the pull would go to whatever
  // answers on the port.
  auto settings = ensure_runtime(app);
  if (!settings) return fail(settings.error());
  const std::shared_ptr<Guarded<AiState>> ai = app.ai;
  // The lock is taken afresh for each progress report, which lets ai_status_json read the counts
  // between two of them.
  return pull_model(*settings, model, [&ai](uint64_t done, uint64_t total) {
    std::lock_guard lock(ai->mutex);
    ai->value.done = done;
    ai->value.total = total;
  });
}

}  // namespace

Status check_ai_busy(Guarded<AiState>& ai, std::string_view busy) {
  std::lock_guard lock(ai.mutex);
  AiState& state = ai.value;
  // A refusal returns before the counters are reset, so the progress of the running job stays as
  // it is.
  if (Status taken = state.slot.claim(std::string(busy), "the local model is busy: {}"); !taken) {
    return taken;
  }
  state.done = 0;
  state.total = 0;
  return {};
}

void finish_ai_job(Guarded<AiState>& ai, const Status& outcome) {
  std::lock_guard lock(ai.mutex);
  ai.value.slot.release(outcome);
}

Status run_ai_job(const std::shared_ptr<App>& app, std::function<Status()> job,
                  const JobThreadStarter& start_thread) {
  // Exceptions are turned into an outcome because the lambda is noexcept: one that escaped would
  // end the program, and the slot must be given back in any case.
  auto started = start_thread([app, job = std::move(job)]() noexcept {
    Status outcome;
    try {
      outcome = job();
    } catch (const std::exception& error) {
      outcome = fail("the job failed: {}", error.what());
    } catch (...) {
      outcome = fail("the job failed");
    }
    finish_ai_job(*app->ai, outcome);
  });
  // Without a thread the lambda never runs, so the slot is released here; otherwise every later
  // job would be refused as busy.
  if (!started) {
    Status refused = fail(started.error().wrap("starting the job"));
    finish_ai_job(*app->ai, refused);
    return refused;
  }
  return {};
}

Result<RuntimeSettings> ensure_runtime(App& app) {
  const RuntimeSettings settings = runtime_settings(app.data_home);
  // Checked first, so a runtime that already answers is reused and the handle in App.ai stays as
  // it is.
  if (our_runtime_answers(settings, started_runtime(app).get())) return settings;
  auto started = start_runtime(settings, app.engine_dirs);
  if (!started) return fail(started.error());
  // Taken only after the start has succeeded; a failed start leaves the earlier handle in place.
  std::lock_guard lock(app.ai->mutex);
  app.ai->value.started_runtime = *std::move(started);
  return settings;
}

Status start_ai_runtime(const std::shared_ptr<App>& app, const JobThreadStarter& start_thread) {
  if (auto taken = check_ai_busy(*app->ai, kBusyStartingRuntime); !taken) return taken;
  return run_ai_job(
      app,
      [app]() -> Status {
        auto settings = ensure_runtime(*app);
        if (!settings) return fail(settings.error());
        return {};
      },
      start_thread);
}

Status stop_ai_runtime(App& app) {
  const std::shared_ptr<RuntimeProcess> own = started_runtime(app);
  if (auto stopped = stop_runtime(runtime_settings(app.data_home), own.get()); !stopped) {
    return stopped;
  }
  std::lock_guard lock(app.ai->mutex);
  // The stop ran without the lock, so a job may have stored a newer runtime meanwhile. Comparing
  // the handles keeps that one.
  if (app.ai->value.started_runtime == own) app.ai->value.started_runtime.reset();
  return {};
}

Status start_get_model(const std::shared_ptr<App>& app, std::string_view model, bool copy,
                       const JobThreadStarter& start_thread) {
  // Tested before the slot is claimed, so an unknown name needs no release.
  if (!in_catalog(model)) return fail("{} is not in our list", model);
  if (auto taken = check_ai_busy(*app->ai, copy ? kBusyCopying : kBusyDownloading); !taken) {
    return taken;
  }
  // The name is copied into a string because the job can outlive the text that the view points to.
  return run_ai_job(
      app, [app, name = std::string(model), copy] { return get_model(*app, name, copy); },
      start_thread);
}

Json ai_status_json(App& app) {
  std::lock_guard lock(app.ai->mutex);
  const AiState& state = app.ai->value;
  Json explained = Json::object();
  for (const auto& [path, explanation] : state.explained) explained[path] = explanation;
  const std::optional<std::string> model = find_installed_model(runtime_settings(app.data_home));
  Json status = Json::object();
  status["busy"] = state.slot.job() ? Json(*state.slot.job()) : Json(nullptr);
  status["done"] = state.done;
  status["total"] = state.total;
  status["error"] = state.slot.error() ? Json(*state.slot.error()) : Json(nullptr);
  status["explained"] = std::move(explained);
  status["model"] = model ? Json(*model) : Json(nullptr);
  status["runtime_found"] = find_runtime_binary(app.engine_dirs).path.has_value();
  return status;
}

void stop_runtime_on_exit(App& app) {
  // A start under way holds its runtime only once it answers, within the start's own limit.
  const auto deadline = std::chrono::steady_clock::now() + kExitRuntimeStartWait;
  // The lock is free between polls, so the job can store its handle and release the slot. The 12 s
  // limit outlasts the start's own 10 s, and exit goes on after it even if the slot is still held.
  while (starting_runtime(app) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Read after the wait: a handle fetched earlier would miss the runtime that the start has just
  // stored, and that runtime would be left running.
  const std::shared_ptr<RuntimeProcess> own = started_runtime(app);
  if (own)
    ignore_error(stop_runtime(runtime_settings(app.data_home), own.get()),
                 "the program is ending; a runtime left running is ended at the next start");
}

}  // namespace brackwen
