// What the engines found: Detection, FileResult and EngineKind, with their JSON forms.
//
// These records travel everywhere: scan reports and last-scan.json, status replies, vault records,
// watch events and the explainer's prompt. Each record owns its texts outright; copies are deep.
// Written and read back, every record compares equal to the one written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "platform/file_status.h"

namespace brackwen {

// The engine that produced a detection, in this order; each is written as its name.
enum class EngineKind : uint8_t {
  kHashList,        // "hash-list": own hash lists and the built-in test-file digest
  kClamav,          // "clamav": ClamAV file-hash lists
  kClamavSection,   // "clamav-section": ClamAV PE-section hash lists
  kClamavBody,      // "clamav-body": ClamAV body signatures
  kYara,            // "yara": YARA rules
  kClamavOfficial,  // "clamav-official": the resident ClamAV daemon
};

// One finding of one engine in one file.
struct Detection {
  EngineKind engine = EngineKind::kHashList;
  std::string name;    // the signature's or rule's name
  std::string detail;  // where the signature came from, in the engine's words

  bool operator==(const Detection&) const = default;
};

// The outcome for one file.
struct FileResult {
  std::filesystem::path path;
  uint64_t size = 0;                       // bytes; 0 when known only from the daemon's report
  std::optional<std::string> sha256;       // 64 lower-case hex digits; none when not read
  std::vector<Detection> detections;       // in the order the engines reported them
  std::optional<std::string> allowlisted;  // the allow-list entry that cleared the file
  std::optional<std::string> error;        // why the file was not (fully) scanned
  std::optional<std::string> quarantined;  // the vault item id, set by whoever moved it
  // The file the scan read (device and inode), so that a later move takes only that file; none
  // when it was not opened. Kept in the report file, not in the JSON value below.
  std::optional<FileIdentity> identity;

  bool operator==(const FileResult&) const = default;
};

// The engine's name ("hash-list", ...).
std::string_view engine_kind_name(EngineKind kind);

// The engine whose name equals `name` byte for byte; otherwise an error naming the text and the
// six accepted names.
Result<EngineKind> engine_kind_from_name(std::string_view name);

// JSON values, keys in declaration order: a Detection always writes "engine", "name", "detail";
// a FileResult writes "path", "size", "sha256" (null when absent), "detections", then
// "allowlisted", "error" and "quarantined" only when present.
Json detection_to_value(const Detection& detection);
// Fails with "path contains invalid UTF-8 characters" when the path is not valid UTF-8.
Result<Json> file_result_to_value(const FileResult& result);

// Readers of the forms above (an object by key, or an array of the fields in order). Unknown keys
// are skipped; a missing required field, a wrong type or an unknown engine name rejects the value
// ("unknown variant", as engine_kind_from_name).
Result<Detection> deserialize_detection(const Json& value);
Result<FileResult> deserialize_file_result(const Json& value);

}  // namespace brackwen
