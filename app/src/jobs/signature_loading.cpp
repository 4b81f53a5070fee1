#include "jobs/signature_loading.h"

#include <algorithm>
#include <chrono>

#include "base/clock.h"
#include "clamav/signature_db.h"
#include "platform/free_heap.h"
#include "scan/scan_engines.h"
#include "state/data_home.h"

namespace brackwen {

bool engines_hold_something(const ScanEngines& engines) {
  const DigestSet& own = engines.hash_lists;
  return static_cast<bool>(engines.clamav) || engines.yara.has_value() ||
         !own.md5_entries().empty() || !own.sha1_entries().empty() || !own.sha256_entries().empty();
}

namespace {

// Puts `engines` in place of the current set; the memory of the set replaced (once no scan holds
// it) goes back to the system, so a program that reloads for every update keeps no old set.
void replace_engines(App& app, std::shared_ptr<const ScanEngines> engines) {
  app.store_engines(std::move(engines));
  release_free_heap();
}

}  // namespace

void load_signatures(App& app) {
  std::lock_guard serial(app.signature_load);
  app.load_status.store(LoadingStatus{unix_now()});
  const auto started = std::chrono::steady_clock::now();
  // Without this, every folder under a file in the data folder's place reads as missing, and the
  // load would end as if no signatures had ever been fetched.
  if (Status usable = check_data_folder(app.data_home); !usable) {
    app.load_status.store(FailedStatus{usable.error().full_text()});
    return;
  }
  auto loaded =
      load_engines(app.data_home, LoadOptions{.index_rename = app.overrides.index_rename});
  if (!loaded) {
    app.load_status.store(FailedStatus{loaded.error().full_text()});
    return;
  }
  if (!engines_hold_something(loaded->engines)) {
    replace_engines(app, nullptr);
    app.load_status.store(NoSignaturesStatus{});
    return;
  }
  ReadyStatus ready;
  ready.lines = describe_engines(loaded->engines);
  if (loaded->engines.clamav && loaded->engines.clamav->index) {
    ready.index = index_use_text(*loaded->engines.clamav->index);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  ready.seconds = std::max(0.0, elapsed.count());
  ready.warnings = std::move(loaded->warnings);
  replace_engines(app, std::make_shared<const ScanEngines>(std::move(loaded->engines)));
  app.load_status.store(std::move(ready));
}

void wait_while_signatures_load(const App& app, std::chrono::milliseconds limit) {
  (void)app.load_status.wait_for(limit,
                                 [](const LoadStatus& status) { return !is_loading(status); });
}

void load_signatures_entry(std::shared_ptr<App> app) { load_signatures(*app); }

}  // namespace brackwen
