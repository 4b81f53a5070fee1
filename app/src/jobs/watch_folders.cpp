#include "jobs/watch_folders.h"

#include <algorithm>
#include <system_error>

#include "base/utf8.h"
#include "platform/environment.h"

namespace brackwen {
namespace {

std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  return parts;
}

bool is_folder(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

Json paths_value(const std::vector<std::filesystem::path>& paths) {
  Json list = Json::array();
  for (const auto& path : paths) list.push_back(path_text(path));
  return list;
}

}  // namespace

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.is_absolute() == b.is_absolute() && components(a) == components(b);
}

std::vector<std::filesystem::path> watch_folder_list(App& app) {
  std::vector<std::filesystem::path> extra;
  std::vector<std::filesystem::path> removed;
  {
    std::lock_guard lock(app.settings.mutex);
    extra = app.settings.value.watch_extra;
    removed = app.settings.value.watch_removed;
  }
  const auto listed_in = [](const std::vector<std::filesystem::path>& list,
                            const std::filesystem::path& folder) {
    return std::any_of(list.begin(), list.end(),
                       [&](const auto& entry) { return same_folder(entry, folder); });
  };
  std::vector<std::filesystem::path> folders;
  // With no home folder named (or one named by the empty text) the default folders are sought
  // by their bare names, relative to the current folder.
  const std::filesystem::path home = home_dir(EmptyVariable::kTaken).value_or("");
  for (const char* name : {"Downloads", "Desktop", "Documents"}) {
    const std::filesystem::path folder = home / name;
    if (is_folder(folder) && !listed_in(removed, folder)) folders.push_back(folder);
  }
  for (const auto& folder : extra) {
    if (is_folder(folder) && !listed_in(folders, folder)) folders.push_back(folder);
  }
  return folders;
}

Json watch_status_json(App& app) {
  bool on = false;
  bool quarantine = false;
  std::vector<std::filesystem::path> extra;
  {
    std::lock_guard lock(app.settings.mutex);
    on = app.settings.value.watch_on;
    quarantine = app.settings.value.watch_quarantine;
    extra = app.settings.value.watch_extra;
  }
  std::lock_guard job_lock(app.watch_job.mutex);
  const std::optional<WatchJob>& job = app.watch_job.value;
  Json status = Json::object();
  status["on"] = on;
  status["running"] = job.has_value() && !(job->ended && job->ended->load());
  status["quarantine"] = quarantine;
  status["folders"] = paths_value(job ? job->folders : watch_folder_list(app));
  status["extra"] = paths_value(extra);
  status["since_unix"] = job ? Json(job->since_unix) : Json(nullptr);
  status["quarantine_running"] = job ? Json(job->quarantine) : Json(nullptr);
  status["scanned"] = app.watch_scanned->load();
  status["caught"] = app.watch_caught->load();
  // The watch's own failure first; else a change of its settings that could not be saved.
  std::optional<std::string> error = app.watch_error->copy();
  if (!error) error = app.settings_unsaved.copy();
  status["error"] = error ? Json(*error) : Json(nullptr);
  Json events = Json::array();
  {
    std::lock_guard lock(app.watch_events->mutex);
    for (const Json& event : app.watch_events->value) events.push_back(event);
  }
  status["events"] = std::move(events);
  return status;
}

}  // namespace brackwen
