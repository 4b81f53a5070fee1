/*
 * Lists a folder's containers by filtering on the file name, reading just the fixed-size header of
 * each match and parsing it, then sorting the results and turning them into JSON. A file that
 * fails at one of these steps is skipped, so one damaged container does not hide the others.
 */
#include "update/database_inventory.h"

#include <algorithm>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "platform/file_reader.h"

namespace brackwen {
namespace {

bool is_container_name(std::string_view name) {
  // Keeps size() - 4 from wrapping below zero.
  if (name.size() < 4) return false;
  std::string extension(name.substr(name.size() - 4));
  // Lowers ASCII letters by hand, so the result does not depend on the locale.
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension == ".cvd" || extension == ".cld";
}

// The first kCvdHeaderBytes of the file; none when it cannot be read that far.
std::optional<std::string> read_header(const std::filesystem::path& path) {
  auto reader = open_file(path, OpenPolicy::kFollowLinks);
  if (!reader) return std::nullopt;
  std::string bytes(kCvdHeaderBytes, '\0');
  auto got = reader->read_full(std::as_writable_bytes(std::span(bytes)));
  // A short file reads without an error, so the count needs its own test.
  if (!got || *got < kCvdHeaderBytes) return std::nullopt;
  return bytes;
}

// The headers of the containers directly in `folder`, sorted by file name.
std::vector<CvdHeader> database_inventory(const std::filesystem::path& folder) {
  std::vector<CvdHeader> headers;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return headers;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    // A failure partway through the listing keeps the headers gathered so far.
    if (error) break;
    const std::string name = to_utf8_lossy(it->path().filename().native());
    if (!is_container_name(name)) continue;
    auto head = read_header(it->path());
    if (!head) continue;
    auto header = parse_cvd_header(name, *head);
    if (header) headers.push_back(std::move(*header));
  }
  // Directory iteration has no specified order, so sorting keeps the output the same from call to
  // call.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const CvdHeader& a, const CvdHeader& b) { return a.file < b.file; });
  return headers;
}

}  // namespace

Json database_inventory_value(const std::filesystem::path& folder) {
  Json list = Json::array();
  for (const CvdHeader& header : database_inventory(folder)) {
    list.push_back(cvd_header_to_value(header));
  }
  return list;
}

}  // namespace brackwen
