#include "report/detection.h"

#include <array>

#include "base/record_reader.h"
#include "base/utf8.h"

namespace brackwen {
namespace {

constexpr std::array<std::string_view, 6> kEngineNames = {
    "hash-list", "clamav", "clamav-section", "clamav-body", "yara", "clamav-official"};

}  // namespace

std::string_view engine_kind_name(EngineKind kind) {
  return kEngineNames[static_cast<std::size_t>(kind)];
}

Result<EngineKind> engine_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kEngineNames.size(); ++i) {
    if (kEngineNames[i] == name) return static_cast<EngineKind>(i);
  }
  return fail("unknown variant `{}`, expected one of `{}`", name,
              fmt::join(kEngineNames, "`, `"));
}

Json engine_kind_to_value(EngineKind kind) { return std::string(engine_kind_name(kind)); }

Json detection_to_value(const Detection& detection) {
  Json value = Json::object();
  value["engine"] = engine_kind_to_value(detection.engine);
  value["name"] = detection.name;
  value["detail"] = detection.detail;
  return value;
}

Result<Json> file_result_to_value(const FileResult& result) {
  if (!is_valid_utf8(result.path.native())) return fail("path contains invalid UTF-8 characters");
  Json value = Json::object();
  value["path"] = result.path.native();
  value["size"] = result.size;
  value["sha256"] = result.sha256 ? Json(*result.sha256) : Json(nullptr);
  Json detections = Json::array();
  for (const Detection& detection : result.detections) {
    detections.push_back(detection_to_value(detection));
  }
  value["detections"] = std::move(detections);
  if (result.allowlisted) value["allowlisted"] = *result.allowlisted;
  if (result.error) value["error"] = *result.error;
  if (result.quarantined) value["quarantined"] = *result.quarantined;
  return value;
}

Result<EngineKind> deserialize_engine_kind(const Json& value) {
  auto name = json_text(value, "engine");
  if (!name) return fail(name.error());
  return engine_kind_from_name(*name);
}

Result<Detection> deserialize_detection(const Json& value) {
  auto fields = RecordReader::open(value, {"engine", "name", "detail"});
  if (!fields) return fail(fields.error());
  auto engine_value = fields->require("engine");
  if (!engine_value) return fail(engine_value.error());
  auto engine = deserialize_engine_kind(**engine_value);
  if (!engine) return fail(engine.error());
  auto name = fields->text("name");
  if (!name) return fail(name.error());
  auto detail = fields->text("detail");
  if (!detail) return fail(detail.error());
  return Detection{*engine, std::move(*name), std::move(*detail)};
}

Result<FileResult> deserialize_file_result(const Json& value) {
  auto fields = RecordReader::open(value, {"path", "size", "sha256", "detections", "allowlisted",
                                           "error", "quarantined"});
  if (!fields) return fail(fields.error());
  FileResult result;
  auto path = fields->text("path");
  if (!path) return fail(path.error());
  result.path = std::move(*path);
  auto size = fields->u64("size");
  if (!size) return fail(size.error());
  result.size = *size;
  auto detections = fields->require("detections");
  if (!detections) return fail(detections.error());
  if (!(*detections)->is_array()) return fail("invalid type for `detections`, expected a list");
  for (const Json& item : **detections) {
    auto detection = deserialize_detection(item);
    if (!detection) return fail(detection.error());
    result.detections.push_back(std::move(*detection));
  }
  for (auto [field, slot] : {std::pair{"sha256", &result.sha256},
                             std::pair{"allowlisted", &result.allowlisted},
                             std::pair{"error", &result.error},
                             std::pair{"quarantined", &result.quarantined}}) {
    auto text = fields->optional_text(field);
    if (!text) return fail(text.error());
    *slot = std::move(*text);
  }
  return result;
}

}  // namespace brackwen
