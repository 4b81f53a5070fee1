#include "state/app.h"

#include <system_error>

#include "base/clock.h"
#include "base/utf8.h"
#include "state/data_folder_tidy.h"
#include "state/scan_report_file.h"

namespace brackwen {

App::App(std::filesystem::path home)
    : data_home(std::move(home)),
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
  load_status.value = LoadingStatus{unix_now()};
}

std::shared_ptr<const ScanEngines> App::current_engines() const {
  std::shared_lock lock(engines_mutex_);
  return engines_;
}

void App::store_engines(std::shared_ptr<const ScanEngines> engines) {
  std::shared_ptr<const ScanEngines> previous;
  {
    std::unique_lock lock(engines_mutex_);
    previous = std::exchange(engines_, std::move(engines));
  }
  // The old set is released outside the lock: freeing a large set takes time.
}

Status save_settings(App& app) {
  std::lock_guard lock(app.settings.mutex);
  if (Status written = write_settings(app.data_home, app.settings.value); !written) {
    return fail("the settings could not be saved to {}: {}", display(settings_path(app.data_home)),
                written.error().full_text());
  }
  return {};
}

}  // namespace brackwen
