// The folders the watch covers and the watch status that the page polls.
#pragma once

#include <filesystem>
#include <vector>

#include "base/json_fwd.h"
#include "state/app.h"

namespace brackwen {

// Two folders are the same when their components are equal; a trailing separator or a "."
// component makes no difference, letter case does. Nothing is resolved.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// The folders to watch: Downloads, Desktop and Documents of the home folder (HOME, else
// USERPROFILE, else relative) unless removed, then the added folders not yet listed; each only
// when it is a folder (links followed). Takes App.settings briefly; may be empty.
std::vector<std::filesystem::path> watch_folder_list(App& app);

// {"on", "running", "quarantine", "folders", "extra", "since_unix", "quarantine_running",
// "scanned", "caught" (files with a detection since the program started, App.watch_caught),
// "error", "events"}; "error" is App.watch_error, else App.settings_unsaved (the settings in
// effect could not be saved), else null. Holds App.watch_job while it builds the object (taking
// App.settings, App.watch_error, App.settings_unsaved and App.watch_events inside it). Never
// fails.
Json watch_status_json(App& app);

}  // namespace brackwen
