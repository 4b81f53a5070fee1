/*
 * Builds the shared state from what the data folder holds and keeps that folder in step with later
 * changes. The constructor tidies the folder, then reads the settings and last report from it, and
 * leaves the load status at loading. Afterwards the engine set is swapped as a whole behind its
 * own lock, while failed saves become texts that the status readers can show.
 */
#include "state/app.h"

#include <fmt/ranges.h>

#include <system_error>

#include "base/clock.h"
#include "base/utf8.h"
#include "state/data_folder_tidy.h"
#include "state/scan_report_file.h"

namespace brackwen {

App::App(std::filesystem::path home, TestOverrides overrides,
         std::vector<std::filesystem::path> engine_dirs)
    : data_home(std::move(home)),
      overrides(std::move(overrides)),
      engine_dirs(std::move(engine_dirs)),
      watch_events(std::make_shared<Guarded<std::deque<Json>>>()),
      watch_scanned(std::make_shared<std::atomic<uint64_t>>(0)),
      watch_caught(std::make_shared<std::atomic<uint64_t>>(0)),
      watch_error(std::make_shared<Guarded<std::optional<std::string>>>()),
      recent_restores(std::make_shared<RecentRestores>()),
      ai(std::make_shared<Guarded<AiState>>()),
      found_notifier(std::make_shared<Guarded<std::function<void(uint64_t)>>>()) {
  std::error_code ignored;
  std::filesystem::create_directories(data_home, ignored);
  tidy_data_folder(data_home);
  settings.value = read_settings(data_home);
  last_report.value = read_last_scan_report(data_home);
  if (last_scan_report_unsaved(data_home)) {
    // The marker file outlasts the process that failed to save. The wording depends on whether an
    // older report could be read, so this comes after `last_report` is filled.
    scan_unsaved.value =
        last_report.value ? "the report of the last scan, or a later change to it, could not be "
                            "saved before Brackwen closed; this is the last report that was saved"
                          : "the report of the last scan could not be saved before Brackwen "
                            "closed; no report was saved";
  }
  // Set directly rather than with store(): during construction no other thread can be waiting on
  // the value.
  load_status.value = LoadingStatus{unix_now()};
}

// Copies only the pointer under a shared lock; the caller's copy keeps its set alive even if
// store_engines() replaces it meanwhile.
std::shared_ptr<const ScanEngines> App::current_engines() const {
  std::shared_lock lock(engines_mutex_);
  return engines_;
}

void App::store_engines(std::shared_ptr<const ScanEngines> engines) {
  // Declared outside the inner block so that it outlives the lock. If a reader still holds the old
  // set, the last holder frees it instead.
  std::shared_ptr<const ScanEngines> previous;
  {
    std::unique_lock lock(engines_mutex_);
    previous = std::exchange(engines_, std::move(engines));
  }
  // The old set is released outside the lock: freeing a large set takes time.
}

void save_settings(App& app) {
  std::lock_guard lock(app.settings.mutex);
  Status written = write_settings(app.data_home, app.settings.value);
  // Stays empty when the write succeeds, so the store below also clears the text of an earlier
  // failure.
  std::optional<std::string> unsaved;
  if (!written) {
    unsaved =
        fmt::format("the settings could not be saved to {}: {}; they hold until Brackwen closes",
                    display(settings_path(app.data_home)), written.error().full_text());
  }
  // Taken inside the settings lock, so that the text always belongs to the last save.
  app.settings_unsaved.store(std::move(unsaved));
}

void note_scan_unsaved(App& app, const std::vector<std::string>& failures) {
  std::optional<std::string> text;
  // With no failures `text` stays unset, which clears an earlier scan's note or the one set at
  // start-up.
  if (!failures.empty()) text = fmt::format("{}", fmt::join(failures, "; "));
  app.scan_unsaved.store(std::move(text));
}

}  // namespace brackwen
