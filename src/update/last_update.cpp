/*
 * Maps a LastUpdate to JSON and back and keeps it in one file. A single field table serves both
 * directions, so a field added there is written and read alike. Writing passes its error on, while
 * reading turns each failure along its chain of file, JSON and fields into none.
 */
#include "update/last_update.h"

#include <array>
#include <string_view>
#include <system_error>

#include "base/data_folder.h"
#include "base/record_fields.h"
#include "platform/files.h"
#include "platform/os_error.h"

namespace brackwen {
namespace {

// In the order of the UpdateOutcome enumerators, so kUpToDate, value 1, stands beside "up-to-date"
// at index 1; keep the two in step.
constexpr std::array<std::string_view, 3> kOutcomeNames = {"updated", "up-to-date", "failed"};

constexpr auto kLastUpdateFields = record_fields(
    required("finished_unix", &LastUpdate::finished_unix),
    required<NamedEnumCodec<UpdateOutcome, kOutcomeNames>>("outcome", &LastUpdate::outcome),
    required("summary", &LastUpdate::summary), nullable("tool", &LastUpdate::tool),
    nullable("tool_source", &LastUpdate::tool_source));

}  // namespace

std::filesystem::path last_update_path(const std::filesystem::path& data_home) {
  return DataFolder(data_home).engine() / "last-update.json";
}

Json last_update_to_value(const LastUpdate& update) { return kLastUpdateFields.write(update); }

Result<LastUpdate> deserialize_last_update(const Json& value) {
  return kLastUpdateFields.read(value);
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
  // A folder that is already there is no error, so only a real failure stops the write.
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return fail(os_error(error.value()));
  return write_file(path, to_pretty_json(last_update_to_value(update)));
}

}  // namespace brackwen
