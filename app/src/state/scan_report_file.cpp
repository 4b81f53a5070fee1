#include "state/scan_report_file.h"

#include <system_error>

#include "base/data_folder.h"
#include "base/limits.h"
#include "base/path_record.h"
#include "base/record_reader.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "platform/os_error.h"

namespace brackwen {
namespace {

// The position of "results" among the report's fields, where the array form holds it.
constexpr std::size_t kResultsPosition = 10;

void put_identity(Json& object, const FileIdentity& identity) {
  object["device"] = identity.device;
  object["inode"] = identity.inode;
}

// The identity under "device" and "inode", when both are there.
Result<std::optional<FileIdentity>> read_identity(const Json& object) {
  auto fields = RecordReader::open(object, {"device", "inode"});
  if (!fields) return fail(fields.error());
  auto device = fields->optional_u64("device");
  if (!device) return fail(device.error());
  auto inode = fields->optional_u64("inode");
  if (!inode) return fail(inode.error());
  if (!*device || !*inode) return std::optional<FileIdentity>();
  return std::optional<FileIdentity>(FileIdentity{**device, **inode});
}

Json result_value(const FileResult& result, bool with_identity) {
  std::string text = path_text(result.path);
  Json value;
  if (text == result.path.native()) {
    value = *file_result_to_value(result);
  } else {
    FileResult shown = result;
    shown.path = std::move(text);
    value = *file_result_to_value(shown);  // the text form is UTF-8
    put_exact_path(value, "path", result.path);
  }
  if (with_identity && result.identity) put_identity(value, *result.identity);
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

Json roots_value(const std::vector<ScanRoot>& roots) {
  Json list = Json::array();
  for (const ScanRoot& root : roots) {
    Json value = Json::object();
    value["path"] = path_text(root.path);
    put_exact_path(value, "path", root.path);
    put_identity(value, root.identity);
    list.push_back(std::move(value));
  }
  return list;
}

// The roots of the file form; none in a report written before they were kept.
Status read_roots(const Json& report, std::vector<ScanRoot>& roots) {
  if (!report.is_object() || !report.contains("roots")) return {};
  const Json& list = report["roots"];
  if (!list.is_array()) return fail("invalid type for `roots`, expected a list");
  for (const Json& item : list) {
    auto fields = RecordReader::open(item, {"path", "device", "inode"});
    if (!fields) return fail(fields.error().wrap("reading `roots`"));
    auto path = read_path(*fields, "path");
    if (!path) return fail(path.error().wrap("reading `roots`"));
    auto device = fields->u64("device");
    if (!device) return fail(device.error().wrap("reading `roots`"));
    auto inode = fields->u64("inode");
    if (!inode) return fail(inode.error().wrap("reading `roots`"));
    roots.push_back({std::move(*path), {*device, *inode}});
  }
  return {};
}

Result<std::vector<std::string>> read_texts(const RecordReader& fields, std::string_view field,
                                            bool required) {
  std::vector<std::string> texts;
  const Json* value = fields.find(field);
  if (value == nullptr) {
    if (required) return fail("missing field `{}`", field);
    return texts;
  }
  if (!value->is_array()) return fail("invalid type for `{}`, expected a list", field);
  for (const Json& item : *value) {
    auto text = json_text(item, field);
    if (!text) return fail(text.error());
    texts.push_back(std::move(*text));
  }
  return texts;
}

Status read_counts(const RecordReader& fields, ScanReport& report) {
  for (auto [field, slot] : {std::pair{"files_scanned", &report.files_scanned},
                             std::pair{"files_skipped", &report.files_skipped},
                             std::pair{"bytes_scanned", &report.bytes_scanned},
                             std::pair{"infected", &report.infected},
                             std::pair{"errors", &report.errors}}) {
    auto count = fields.u64(field);
    if (!count) return fail(count.error());
    *slot = *count;
  }
  return {};
}

Status read_results(const RecordReader& fields, ScanReport& report) {
  auto results = fields.require("results");
  if (!results) return fail(results.error());
  if (!(*results)->is_array()) return fail("invalid type for `results`, expected a list");
  for (const Json& item : **results) {
    auto result = read_result(item);
    if (!result) return fail(result.error().wrap("reading `results`"));
    report.results.push_back(std::move(*result));
  }
  return {};
}

Status read_optional_fields(const RecordReader& fields, ScanReport& report) {
  auto cancelled = fields.flag_or("cancelled", false);
  if (!cancelled) return fail(cancelled.error());
  report.cancelled = *cancelled;
  auto unreadable = fields.u64_or("unreadable_folders", 0);
  if (!unreadable) return fail(unreadable.error());
  report.unreadable_folders = *unreadable;
  auto samples = read_texts(fields, "unreadable_samples", /*required=*/false);
  if (!samples) return fail(samples.error());
  report.unreadable_samples = std::move(*samples);
  auto cloud = fields.u64_or("cloud_only", 0);
  if (!cloud) return fail(cloud.error());
  report.cloud_only = *cloud;
  auto left_out = read_texts(fields, "left_out", /*required=*/false);
  if (!left_out) return fail(left_out.error());
  report.left_out.assign(left_out->begin(), left_out->end());
  auto slot = fields.optional_i64("scheduled_slot");
  if (!slot) return fail(slot.error());
  report.scheduled_slot = *slot;
  return {};
}

// The value form, with what only the file keeps (the roots and the identities of the files
// read) when `for_file`.
Json report_value(const ScanReport& report, bool for_file) {
  Json value = Json::object();
  value["tool"] = report.tool;
  value["version"] = report.version;
  value["started_unix"] = report.started_unix;
  value["seconds"] = report.seconds;
  value["files_scanned"] = report.files_scanned;
  value["files_skipped"] = report.files_skipped;
  value["bytes_scanned"] = report.bytes_scanned;
  value["infected"] = report.infected;
  value["errors"] = report.errors;
  value["engines"] = report.engines;
  Json results = Json::array();
  for (const FileResult& result : report.results) {
    results.push_back(result_value(result, for_file));
  }
  value["results"] = std::move(results);
  value["cancelled"] = report.cancelled;
  value["unreadable_folders"] = report.unreadable_folders;
  value["unreadable_samples"] = report.unreadable_samples;
  value["cloud_only"] = report.cloud_only;
  Json left_out = Json::array();
  for (const auto& path : report.left_out) left_out.push_back(display(path));
  value["left_out"] = std::move(left_out);
  if (report.scheduled_slot) value["scheduled_slot"] = *report.scheduled_slot;
  if (for_file && !report.roots.empty()) value["roots"] = roots_value(report.roots);
  return value;
}

}  // namespace

Json scan_report_to_value(const ScanReport& report) { return report_value(report, false); }

std::string serialize_scan_report(const ScanReport& report) {
  return to_pretty_json(report_value(report, true));
}

Result<ScanReport> deserialize_scan_report(const Json& value) {
  auto fields = RecordReader::open(
      value, {"tool", "version", "started_unix", "seconds", "files_scanned", "files_skipped",
              "bytes_scanned", "infected", "errors", "engines", "results", "cancelled",
              "unreadable_folders", "unreadable_samples", "cloud_only", "left_out",
              "scheduled_slot"});
  if (!fields) return fail(fields.error());
  ScanReport report;
  auto tool = fields->text("tool");
  if (!tool) return fail(tool.error());
  report.tool = std::move(*tool);
  auto version = fields->text("version");
  if (!version) return fail(version.error());
  report.version = std::move(*version);
  auto started = fields->u64("started_unix");
  if (!started) return fail(started.error());
  report.started_unix = *started;
  auto seconds = fields->real("seconds");
  if (!seconds) return fail(seconds.error());
  report.seconds = *seconds;
  if (auto counts = read_counts(*fields, report); !counts) return fail(counts.error());
  auto engines = read_texts(*fields, "engines", /*required=*/true);
  if (!engines) return fail(engines.error());
  report.engines = std::move(*engines);
  if (auto results = read_results(*fields, report); !results) return fail(results.error());
  if (auto rest = read_optional_fields(*fields, report); !rest) return fail(rest.error());
  if (auto roots = read_roots(value, report.roots); !roots) return fail(roots.error());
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
        auto result = read_result(element);
        if (!result) return fail(result.error().wrap("reading `results`"));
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

Status write_last_scan_report(const std::filesystem::path& data_home, const ScanReport& report,
                              bool create_folder) {
  const std::filesystem::path path = last_scan_path(data_home);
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

}  // namespace brackwen
