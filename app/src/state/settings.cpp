#include "state/settings.h"

#include "base/data_folder.h"
#include "base/record_reader.h"
#include "base/utf8.h"
#include "platform/files.h"

namespace brackwen {
namespace {

Result<Json> paths_to_value(const std::vector<std::filesystem::path>& paths) {
  Json list = Json::array();
  for (const auto& path : paths) {
    if (!is_valid_utf8(path.native())) return fail("path contains invalid UTF-8 characters");
    list.push_back(path.native());
  }
  return list;
}

Result<std::vector<std::filesystem::path>> read_paths(const RecordReader& fields,
                                                      std::string_view field) {
  std::vector<std::filesystem::path> paths;
  const Json* value = fields.find(field);
  if (value == nullptr) return paths;
  if (!value->is_array()) return fail("invalid type for `{}`, expected a list", field);
  for (const Json& item : *value) {
    auto text = json_text(item, field);
    if (!text) return fail(text.error());
    paths.emplace_back(std::move(*text));
  }
  return paths;
}

}  // namespace

std::filesystem::path settings_path(const std::filesystem::path& data_home) {
  return DataFolder(data_home).settings_file();
}

Result<Json> settings_to_value(const Settings& settings) {
  auto extra = paths_to_value(settings.watch_extra);
  if (!extra) return fail(extra.error());
  auto removed = paths_to_value(settings.watch_removed);
  if (!removed) return fail(removed.error());
  Json value = Json::object();
  value["watch_on"] = settings.watch_on;
  value["watch_quarantine"] = settings.watch_quarantine;
  value["watch_extra"] = std::move(*extra);
  value["watch_removed"] = std::move(*removed);
  value["schedule"] = settings.schedule ? schedule_to_value(*settings.schedule) : Json(nullptr);
  value["schedule_handled"] =
      settings.schedule_handled ? Json(*settings.schedule_handled) : Json(nullptr);
  return value;
}

Result<Settings> deserialize_settings(const Json& value) {
  auto fields = RecordReader::open(value, {"watch_on", "watch_quarantine", "watch_extra",
                                           "watch_removed", "schedule", "schedule_handled"});
  if (!fields) return fail(fields.error());
  Settings settings;
  auto watch_on = fields->flag("watch_on");
  if (!watch_on) return fail(watch_on.error());
  settings.watch_on = *watch_on;
  auto watch_quarantine = fields->flag("watch_quarantine");
  if (!watch_quarantine) return fail(watch_quarantine.error());
  settings.watch_quarantine = *watch_quarantine;
  auto extra = read_paths(*fields, "watch_extra");
  if (!extra) return fail(extra.error());
  settings.watch_extra = std::move(*extra);
  auto removed = read_paths(*fields, "watch_removed");
  if (!removed) return fail(removed.error());
  settings.watch_removed = std::move(*removed);
  if (const Json* schedule = fields->find("schedule"); schedule && !schedule->is_null()) {
    auto read = deserialize_schedule(*schedule);
    if (!read) return fail(read.error().wrap("reading `schedule`"));
    settings.schedule = std::move(*read);
  }
  auto handled = fields->optional_i64("schedule_handled");
  if (!handled) return fail(handled.error());
  settings.schedule_handled = *handled;
  return settings;
}

Settings read_settings(const std::filesystem::path& data_home) {
  const std::filesystem::path path = settings_path(data_home);
  std::filesystem::path kept = path;
  kept += ".bad";
  std::filesystem::path temporary = path;
  temporary += ".bad.tmp";
  auto text = read_data_file(path);
  if (!text) {
    // A file too large to read is kept like any rejected file, copied by the file system
    // rather than through memory.
    if (is_over_data_file_limit(text.error())) (void)replace_file_with_copy(kept, temporary, path);
    return Settings{};
  }
  auto document = parse_json(*text);
  Result<Settings> settings =
      document ? deserialize_settings(*document) : Result<Settings>(fail(document.error()));
  if (settings) return std::move(*settings);
  (void)replace_file(kept, temporary, *text);
  return Settings{};
}

Status write_settings(const std::filesystem::path& data_home, const Settings& settings) {
  auto value = settings_to_value(settings);
  if (!value) return fail(value.error());
  const std::filesystem::path path = settings_path(data_home);
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  return replace_file(path, temporary, to_pretty_json(*value));
}

}  // namespace brackwen
