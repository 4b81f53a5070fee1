#include "state/scan_report_file.h"

#include <system_error>

#include "base/data_folder.h"
#include "base/limits.h"
#include "base/path_record.h"
#include "base/record_fields.h"
#include "base/record_reader.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "platform/os_error.h"

namespace brackwen {
namespace {

// A file's identity, kept beside the fields of what it identifies.
constexpr auto kIdentityFields = record_fields(required("device", &FileIdentity::device),
                                               required("inode", &FileIdentity::inode));

void put_identity(Json& object, const FileIdentity& identity) {
  object.update(kIdentityFields.write(identity));
}

// The identity under "device" and "inode", when both are there; either may be missing or null.
Result<std::optional<FileIdentity>> read_identity(const Json& object) {
  auto fields = kIdentityFields.open(object);
  if (!fields) return fail(fields.error());
  bool complete = true;
  for (const std::string_view key : kIdentityFields.keys()) {
    auto number = fields->optional_u64(key);
    if (!number) return fail(number.error());
    complete = complete && number->has_value();
  }
  if (!complete) return std::optional<FileIdentity>();
  auto identity = kIdentityFields.read(*fields);
  if (!identity) return fail(identity.error());
  return std::optional<FileIdentity>(*identity);
}

// One result with its path in the exact form, which file_result_to_value cannot refuse.
Json result_value(const FileResult& result) {
  std::string text = path_text(result.path);
  if (text == result.path.native()) return *file_result_to_value(result);
  FileResult shown = result;
  shown.path = std::move(text);
  Json value = *file_result_to_value(shown);  // the text form is UTF-8
  put_exact_path(value, "path", result.path);
  return value;
}

// One result of the file form, its path given back exactly when "path_bytes" holds its bytes,
// with the identity of the file read when the form keeps it.
Result<FileResult> read_result(const Json& value) {
  auto result = deserialize_file_result(value);
  if (!result || !value.is_object()) return result;
  auto fields = RecordReader::open(value, {"path"});
  if (!fields) return fail(fields.error());
  auto path = read_path(*fields, "path");
  if (!path) return fail(path.error());
  result->path = std::move(*path);
  auto identity = read_identity(value);
  if (!identity) return fail(identity.error());
  result->identity = *identity;
  return result;
}

// One number of a root's identity, kept after the root's path and that path's exact bytes.
struct RootIdentityField {
  using Record = ScanRoot;
  static constexpr bool kWriteMayFail = false;

  std::string_view key;
  uint64_t FileIdentity::*part;

  Status read(const RecordReader& reader, ScanRoot& root) const {
    auto number = reader.u64(key);
    if (!number) return fail(std::move(number.error()));
    root.identity.*part = *number;
    return {};
  }
  Status write(const ScanRoot&, Json&) const { return {}; }
  void write_after_fields(const ScanRoot& root, Json& object) const {
    object[key] = root.identity.*part;
  }
};

constexpr auto kRootFields = record_fields(exact_path("path", &ScanRoot::path),
                                           RootIdentityField{"device", &FileIdentity::device},
                                           RootIdentityField{"inode", &FileIdentity::inode});

Json roots_value(const std::vector<ScanRoot>& roots) {
  Json list = Json::array();
  for (const ScanRoot& root : roots) list.push_back(kRootFields.write(root));
  return list;
}

// The roots of the file form; none in a report written before they were kept.
Status read_roots(const Json& report, std::vector<ScanRoot>& roots) {
  if (!report.is_object() || !report.contains("roots")) return {};
  const Json& list = report["roots"];
  if (!list.is_array()) return fail("invalid type for `roots`, expected a list");
  for (const Json& item : list) {
    auto root = kRootFields.read(item);
    if (!root) return fail(root.error().wrap("reading `roots`"));
    roots.push_back(std::move(*root));
  }
  return {};
}

// One element of "results", its error naming the list.
Result<FileResult> read_listed_result(const Json& item) {
  auto result = read_result(item);
  if (!result) return fail(result.error().wrap("reading `results`"));
  return result;
}

// The results, each as read_listed_result and result_value read and write it.
struct ResultsCodec {
  using Value = std::vector<FileResult>;
  static Result<Value> read(const Json& value, std::string_view key) {
    if (!value.is_array()) return fail("invalid type for `{}`, expected a list", key);
    Value results;
    for (const Json& item : value) {
      auto result = read_listed_result(item);
      if (!result) return fail(std::move(result.error()));
      results.push_back(std::move(*result));
    }
    return results;
  }
  static Json write(const Value& results) {
    Json list = Json::array();
    for (const FileResult& result : results) list.push_back(result_value(result));
    return list;
  }
};

using TextsCodec = ListCodec<JsonCodec<std::string>>;

constexpr auto kReportFields = record_fields(
    required("tool", &ScanReport::tool), required("version", &ScanReport::version),
    required("started_unix", &ScanReport::started_unix), required("seconds", &ScanReport::seconds),
    required("files_scanned", &ScanReport::files_scanned),
    required("files_skipped", &ScanReport::files_skipped),
    required("bytes_scanned", &ScanReport::bytes_scanned),
    required("infected", &ScanReport::infected), required("errors", &ScanReport::errors),
    required<TextsCodec>("engines", &ScanReport::engines),
    required<ResultsCodec>("results", &ScanReport::results),
    defaulted("cancelled", &ScanReport::cancelled, false),
    defaulted("unreadable_folders", &ScanReport::unreadable_folders, 0),
    defaulted<TextsCodec>("unreadable_samples", &ScanReport::unreadable_samples),
    defaulted("cloud_only", &ScanReport::cloud_only, 0),
    defaulted<ListCodec<DisplayPathCodec>>("left_out", &ScanReport::left_out),
    when_set("scheduled_slot", &ScanReport::scheduled_slot));

// The position of "results" among the report's fields, where the array form holds it.
constexpr std::size_t kResultsPosition = kReportFields.position("results");

// The value form, with what only the file keeps (the roots and the identities of the files
// read) when `for_file`.
Json report_value(const ScanReport& report, bool for_file) {
  Json value = kReportFields.write(report);
  if (!for_file) return value;
  Json& results = value["results"];
  for (std::size_t i = 0; i < report.results.size(); ++i) {
    if (report.results[i].identity) put_identity(results[i], *report.results[i].identity);
  }
  if (!report.roots.empty()) value["roots"] = roots_value(report.roots);
  return value;
}

}  // namespace

Json scan_report_to_value(const ScanReport& report) { return report_value(report, false); }

std::string serialize_scan_report(const ScanReport& report) {
  return to_pretty_json(report_value(report, true));
}

Result<ScanReport> deserialize_scan_report(const Json& value) {
  auto report = kReportFields.read(value);
  if (!report) return fail(report.error());
  if (auto roots = read_roots(value, report->roots); !roots) return fail(roots.error());
  return report;
}

std::filesystem::path last_scan_path(const std::filesystem::path& data_home) {
  return DataFolder(data_home).reports() / "last-scan.json";
}

std::optional<ScanReport> read_last_scan_report(const std::filesystem::path& data_home) {
  auto text = read_data_file(last_scan_path(data_home), kMaxReportFileBytes);
  if (!text) return std::nullopt;
  // The results, which are nearly all of a large report, are read one at a time: the tree of
  // all of them would cost several times the file.
  std::vector<FileResult> results;
  const StreamedList list{
      .key = "results", .position = kResultsPosition, .take = [&](Json element) -> Status {
        auto result = read_listed_result(element);
        if (!result) return fail(std::move(result.error()));
        results.push_back(std::move(*result));
        return {};
      }};
  auto document = parse_json_streaming(*text, list);
  text->clear();  // the text is no longer needed while the report is built
  text->shrink_to_fit();
  if (!document) return std::nullopt;
  auto report = deserialize_scan_report(*document);
  if (!report) return std::nullopt;
  report->results = std::move(results);
  return std::move(*report);
}

namespace {

std::filesystem::path unsaved_marker_path(const std::filesystem::path& data_home) {
  return DataFolder(data_home).reports() / "last-scan.unsaved";
}

Status write_report_file(const std::filesystem::path& path, const ScanReport& report,
                         bool create_folder) {
  if (create_folder) {
    std::error_code folder_error;
    std::filesystem::create_directories(path.parent_path(), folder_error);
    if (folder_error) return fail(os_error(folder_error.value()).wrap("writing {}", display(path)));
  }
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  if (Status written = replace_file(path, temporary, serialize_scan_report(report)); !written) {
    return fail(written.error().wrap("writing {}", display(path)));
  }
  return {};
}

}  // namespace

Status write_last_scan_report(const std::filesystem::path& data_home, const ScanReport& report,
                              bool create_folder) {
  Status written = write_report_file(last_scan_path(data_home), report, create_folder);
  std::error_code ignored;
  if (written) {
    std::filesystem::remove(unsaved_marker_path(data_home), ignored);
  } else if (std::filesystem::is_directory(last_scan_path(data_home).parent_path(), ignored)) {
    // Best effort: the failure to tell is the write's.
    ignore_error(write_file(unsaved_marker_path(data_home), ""),
                 "the failure to tell is the write's");
  }
  return written;
}

bool last_scan_report_unsaved(const std::filesystem::path& data_home) {
  std::error_code ignored;
  return std::filesystem::exists(unsaved_marker_path(data_home), ignored);
}

}  // namespace brackwen
