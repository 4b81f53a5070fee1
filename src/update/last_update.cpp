#include "update/last_update.h"

#include <array>
#include <string_view>
#include <system_error>

#include "base/data_folder.h"
#include "base/record_reader.h"
#include "platform/files.h"
#include "platform/os_error.h"

namespace brackwen {
namespace {

constexpr std::array<std::string_view, 3> kOutcomeNames = {"updated", "up-to-date", "failed"};

Result<UpdateOutcome> outcome_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kOutcomeNames.size(); ++i) {
    if (kOutcomeNames[i] == name) return static_cast<UpdateOutcome>(i);
  }
  return fail("unknown variant `{}`, expected one of `{}`", name, fmt::join(kOutcomeNames, "`, `"));
}

Json optional_text_value(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

std::filesystem::path last_update_path(const std::filesystem::path& data_home) {
  return DataFolder(data_home).engine() / "last-update.json";
}

Json last_update_to_value(const LastUpdate& update) {
  Json value = Json::object();
  value["finished_unix"] = update.finished_unix;
  value["outcome"] = std::string(kOutcomeNames[static_cast<std::size_t>(update.outcome)]);
  value["summary"] = update.summary;
  value["tool"] = optional_text_value(update.tool);
  value["tool_source"] = optional_text_value(update.tool_source);
  return value;
}

Result<LastUpdate> deserialize_last_update(const Json& value) {
  auto fields =
      RecordReader::open(value, {"finished_unix", "outcome", "summary", "tool", "tool_source"});
  if (!fields) return fail(fields.error());
  LastUpdate update;
  auto finished = fields->u64("finished_unix");
  if (!finished) return fail(finished.error());
  update.finished_unix = *finished;
  auto outcome_name = fields->text("outcome");
  if (!outcome_name) return fail(outcome_name.error());
  auto outcome = outcome_from_name(*outcome_name);
  if (!outcome) return fail(outcome.error());
  update.outcome = *outcome;
  auto summary = fields->text("summary");
  if (!summary) return fail(summary.error());
  update.summary = std::move(*summary);
  auto tool = fields->optional_text("tool");
  if (!tool) return fail(tool.error());
  update.tool = std::move(*tool);
  auto source = fields->optional_text("tool_source");
  if (!source) return fail(source.error());
  update.tool_source = std::move(*source);
  return update;
}

std::optional<LastUpdate> read_last_update(const std::filesystem::path& data_home) {
  auto text = read_data_file(last_update_path(data_home));
  if (!text) return std::nullopt;
  auto document = parse_json(*text);
  if (!document) return std::nullopt;
  auto update = deserialize_last_update(*document);
  if (!update) return std::nullopt;
  return std::move(*update);
}

Status write_last_update(const std::filesystem::path& data_home, const LastUpdate& update) {
  const std::filesystem::path path = last_update_path(data_home);
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return fail(os_error(error.value()));
  return write_file(path, to_pretty_json(last_update_to_value(update)));
}

}  // namespace brackwen
