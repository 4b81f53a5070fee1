/*
 * Maps detections and file results to JSON and back. One field table per record serves both its
 * writer and its reader, so the two directions share the same keys, and engine names come from one
 * array indexed by the enum's value.
 */
#include "report/detection.h"

#include <array>

#include "base/path_record.h"
#include "base/record_fields.h"
#include "report/detection_codec.h"

namespace brackwen {
namespace {

// Must follow the order of EngineKind: kYara has value 4 and finds "yara" at index 4. A new engine
// needs its name at the matching position and a larger array size.
constexpr std::array<std::string_view, 6> kEngineNames = {
    "hash-list", "clamav", "clamav-section", "clamav-body", "yara", "clamav-official"};

using EngineKindCodec = NamedEnumCodec<EngineKind, kEngineNames>;

constexpr auto kDetectionFields =
    record_fields(required<EngineKindCodec>("engine", &Detection::engine),
                  required("name", &Detection::name), required("detail", &Detection::detail));

// A field without an entry here is neither written nor read; identity is one, so a result read
// back has none.
constexpr auto kFileResultFields = record_fields(
    required<Utf8PathCodec>("path", &FileResult::path), required("size", &FileResult::size),
    nullable("sha256", &FileResult::sha256),
    required<ListCodec<DetectionCodec>>("detections", &FileResult::detections),
    when_set("allowlisted", &FileResult::allowlisted), when_set("error", &FileResult::error),
    when_set("quarantined", &FileResult::quarantined));

}  // namespace

std::string_view engine_kind_name(EngineKind kind) {
  return kEngineNames[static_cast<std::size_t>(kind)];
}

Result<EngineKind> engine_kind_from_name(std::string_view name) {
  // The index found is the enum's value: "clamav-body" is at 3, which is kClamavBody.
  auto index = variant_index(kEngineNames, name);
  if (!index) return fail(std::move(index.error()));
  return static_cast<EngineKind>(*index);
}

Json detection_to_value(const Detection& detection) { return kDetectionFields.write(detection); }

Result<Json> file_result_to_value(const FileResult& result) {
  return kFileResultFields.write(result);
}

Result<Detection> deserialize_detection(const Json& value) { return kDetectionFields.read(value); }

Result<FileResult> deserialize_file_result(const Json& value) {
  return kFileResultFields.read(value);
}

}  // namespace brackwen
