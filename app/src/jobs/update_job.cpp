#include "jobs/update_job.h"

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/data_folder.h"
#include "jobs/signature_loading.h"
#include "jobs/watch_job.h"
#include "update/freshclam_run.h"
#include "update/rules_manifest.h"
#include "update/rules_package.h"

namespace brackwen {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kClamavDueSeconds = 3'600;
constexpr uint64_t kRulesDueSeconds = 86'400;
constexpr auto kAutoUpdatePeriod = 21'600s;

uint64_t age_at(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// Appends `text` to the job's log under the App.update lock. The log keeps its most recent
// lines, each cut to a bounded length (LineLog).
void push_update_line(App& app, std::string_view text) {
  std::lock_guard lock(app.update.mutex);
  app.update.value.lines.add(text);
}

// The YARA Forge step: asks for the latest package and installs it when it is new, writing the
// job's rules line. Returns whether new rules were installed.
bool run_rules_step(App& app) {
  Result<RulesUpdate> rules = update_yara_rules(
      DataFolder(app.data_home).rules(),
      app.overrides.rules_releases_url.value_or(std::string(kYaraForgeReleasesUrl)));
  if (!rules) {
    push_update_line(app, fmt::format("YARA rules: not updated: {}", rules.error().full_text()));
    return false;
  }
  const Manifest& manifest = rules->manifest;
  push_update_line(app,
                   fmt::format("YARA rules: {} release {}, {} rules whose licence lets us use "
                               "them ({} without a licence left out)",
                               rules->unchanged ? "already have" : "installed", manifest.release,
                               manifest.rules_kept, manifest.dropped_no_license));
  return !rules->unchanged;
}

// When the installed rule package was last compared with its release; none when no package is
// installed (or its record cannot be read).
std::optional<uint64_t> rules_checked_unix(const App& app) {
  std::optional<Manifest> manifest = read_manifest(DataFolder(app.data_home).rules());
  if (!manifest) return std::nullopt;
  return manifest->checked_unix;
}

// The watch's part of a reload: a running watch is stopped, `reload` runs, and the watch starts
// again with `quarantine`, on the new engine set; an error of that start is dropped, leaving the
// watch off.
void reload_with_watch_stopped(App& app, bool quarantine, const std::function<void()>& reload) {
  stop_watch(app);
  reload();
  ignore_error(start_watch(app, quarantine), "a watch that cannot start says so in its own status");
}

void reload_signatures(App& app) {
  push_update_line(app, "loading the new signatures and building the index");
  bool watching = false;
  {
    std::lock_guard lock(app.watch_job.mutex);
    watching = app.watch_job.value.has_value();
  }
  bool quarantine = false;
  {
    std::lock_guard lock(app.settings.mutex);
    quarantine = app.settings.value.watch_quarantine;
  }
  const auto load = [&app] { load_signatures(app); };
  if (watching) {
    reload_with_watch_stopped(app, quarantine, load);
  } else {
    load();
  }
}

void run_update_steps(App& app, bool run_clamav) {
  bool databases_updated = false;
  if (run_clamav) {
    const LastUpdate record = run_freshclam(
        app.data_home, app.engine_dirs,
        [&app](std::string_view line) { push_update_line(app, line); },
        app.overrides.updater_time_limit.value_or(kUpdaterTimeLimit));
    databases_updated = record.outcome == UpdateOutcome::kUpdated;
  }
  push_update_line(app, "YARA rules: asking YARA Forge for its latest package");
  const bool rules_installed = run_rules_step(app);
  if (databases_updated || rules_installed || !app.current_engines()) reload_signatures(app);
}

// The job itself, on the calling thread: the ClamAV refresh when `run_clamav` (with the time
// limit of App.overrides, else kUpdaterTimeLimit), the rule package, the reload when due, then
// the slot is given back in every case.
void update_worker(App& app, bool run_clamav) {
  Status outcome;
  try {
    run_update_steps(app, run_clamav);
  } catch (const std::exception& error) {
    try {
      outcome = fail("the update stopped: {}", error.what());
      push_update_line(app, outcome.error().message());
    } catch (...) {
    }
  } catch (...) {
    try {
      outcome = fail(Error("the update stopped"));
    } catch (...) {
    }
  }
  std::lock_guard lock(app.update.mutex);
  app.update.value.slot.release(outcome);
}

}  // namespace

Status start_update(const std::shared_ptr<App>& app, bool run_clamav,
                    const JobThreadStarter& start_thread) {
  {
    std::lock_guard lock(app->update.mutex);
    if (Status taken = app->update.value.slot.claim("update", "an update is already running");
        !taken) {
      return taken;
    }
    app->update.value.lines.clear();
  }
  Status started = start_thread([app, run_clamav] { update_worker(*app, run_clamav); });
  if (!started) {
    // Give the slot back: a job that never ran must not block every later update.
    Status refused = fail(started.error().wrap("starting the update"));
    std::lock_guard lock(app->update.mutex);
    app->update.value.slot.release(refused);
    return refused;
  }
  return {};
}

Status request_update(const std::shared_ptr<App>& app) {
  Status started = start_update(app, true);
  if (!started) return fail(Error(started.error().message()));
  return {};
}

std::optional<AutoUpdatePlan> auto_update_due(const std::optional<LastUpdate>& last_update,
                                              std::optional<uint64_t> rules_checked_unix,
                                              uint64_t now) {
  const bool clamav_due =
      !last_update || age_at(now, last_update->finished_unix) >= kClamavDueSeconds;
  const bool rules_due =
      !rules_checked_unix || age_at(now, *rules_checked_unix) >= kRulesDueSeconds;
  if (!clamav_due && !rules_due) return std::nullopt;
  return AutoUpdatePlan{.run_clamav = clamav_due};
}

std::optional<AutoUpdatePlan> check_for_due_update(const std::shared_ptr<App>& app) {
  std::optional<AutoUpdatePlan> plan =
      auto_update_due(read_last_update(app->data_home), rules_checked_unix(*app), unix_now());
  // A job already running is the only refusal; the next period checks again.
  if (plan) ignore_error(start_update(app, plan->run_clamav), "the next period checks again");
  return plan;
}

void auto_update_loop(std::shared_ptr<App> app) {
  try {
    wait_while_signatures_load(*app);
  } catch (...) {
  }
  for (;;) {
    try {
      (void)check_for_due_update(app);
    } catch (...) {
    }
    std::this_thread::sleep_for(kAutoUpdatePeriod);
  }
}

}  // namespace brackwen
