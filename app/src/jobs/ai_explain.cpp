/*
 * Turns one detected file of the last report into a stored explanation. The checks run on the
 * caller's thread and the model call on a job thread. start_explain copies the result out of the
 * report, so a newer report does not affect the job, and takes the AI slot last, since a check
 * that failed after that would have to give it back.
 */
#include "jobs/ai_explain.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "ai/answer_filter.h"
#include "ai/explain_prompt.h"
#include "ai/rated_catalog.h"
#include "base/utf8.h"
#include "jobs/ai_jobs.h"
#include "jobs/report_lookup.h"

namespace brackwen {
namespace {

// The job's body: explains `result` with `model` and stores the Explanation
// {text, model, seconds, banner}. Fails with the runtime's start error, the client's error or
// "model error: {}", storing nothing.
Status explain_worker(App& app, const FileResult& result, const std::string& model) {
  const std::string key = path_text(result.path);
  auto settings = ensure_runtime(app);
  if (!settings) return fail(settings.error());

  // The counts are set by hand to match the single result: one file scanned, one infected.
  ScanReport one_file;
  one_file.results.push_back(result);
  one_file.files_scanned = 1;
  one_file.infected = 1;

  // The clock starts after ensure_runtime, so the seconds cover prompt, answer and filter but not
  // a start of the runtime.
  const auto started = std::chrono::steady_clock::now();
  const std::string prompt = build_explain_prompt(one_file, 1);
  auto answer = runtime_chat(*settings, model, kExplainSystemPrompt, prompt);
  if (!answer) return fail(answer.error());
  FilteredAnswer filtered = filter_answer(*answer, one_file);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;

  Json explanation = Json::object();
  explanation["text"] = std::move(filtered.text);
  explanation["model"] = model;
  explanation["seconds"] = std::max(elapsed.count(), 0.0);
  explanation["banner"] = std::string(kAdviceBanner);
  // Taken only to store, so the status can be read while the model answers. A second explanation
  // of the same path replaces the first.
  std::lock_guard lock(app.ai->mutex);
  app.ai->value.explained[key] = std::move(explanation);
  return {};
}

}  // namespace

Status start_explain(const std::shared_ptr<App>& app, std::string_view path,
                     const JobThreadStarter& start_thread) {
  // A copy, because the pointer found below leads into the report and holds good only under its
  // lock.
  std::optional<FileResult> result;
  {
    std::lock_guard lock(app->last_report.mutex);
    if (!app->last_report.value) return fail("no scan report");
    if (FileResult* found = find_detected_result(*app->last_report.value, path)) {
      result = *found;
    }
  }
  if (!result) return fail("{} has no detection in the last scan", path);
  std::optional<std::string> model = find_installed_model(runtime_settings(app->data_home));
  if (!model) return fail("no local model yet: get one on the MODELS screen");
  if (auto taken = check_ai_busy(*app->ai, kBusyExplaining); !taken) return taken;
  return run_ai_job(
      app,
      [app, result = *std::move(result), model = *std::move(model)] {
        return explain_worker(*app, result, model);
      },
      start_thread);
}

}  // namespace brackwen
