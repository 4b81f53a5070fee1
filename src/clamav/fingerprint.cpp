#include "clamav/fingerprint.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "base/digest.h"
#include "base/hex.h"
#include "base/record_reader.h"
#include "base/utf8.h"
#include "base/version.h"
#include "clamav/cvd_header.h"
#include "clamav/signature_kinds.h"
#include "platform/file_info.h"
#include "platform/file_reader.h"
#include "platform/os_error.h"
#include "platform/paths.h"

namespace brackwen {
namespace {

// The first `bytes` bytes of the SHA-256 digest of `text`, as hexadecimal digits.
std::string digest_prefix_hex(std::string_view text, std::size_t bytes) {
  const Sha256Digest digest = sha256(text);
  return to_hex(std::span(digest).first(bytes));
}

std::string u128_text(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits += static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::optional<unsigned __int128> parse_u128(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  unsigned __int128 value = 0;
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<unsigned>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The version in a container's header, or none when its first 512 bytes cannot be had.
std::optional<uint64_t> container_version(const std::filesystem::path& path,
                                          std::string_view name) {
  auto file = FileReader::open(path);
  if (!file) return std::nullopt;
  std::string header(kCvdHeaderBytes, '\0');
  auto got = file->read_full(std::as_writable_bytes(std::span(header)));
  if (!got || *got != kCvdHeaderBytes) return std::nullopt;
  auto parsed = parse_cvd_header(name, header);
  if (!parsed) return std::nullopt;
  return parsed->version;
}

Result<unsigned __int128> read_mtime(const Json& value) {
  if (value.is_number_unsigned()) return static_cast<unsigned __int128>(value.get<uint64_t>());
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    if (auto parsed = parse_u128(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                  bytes.size()))) {
      return *parsed;
    }
    return fail("`mtime_ns` does not fit in 128 bits");
  }
  return fail("invalid type for `mtime_ns`, expected an unsigned integer");
}

Result<InputFile> input_file_from_value(const Json& value) {
  auto record = RecordReader::open(value, {"name", "size", "mtime_ns", "version"});
  if (!record) return fail(std::move(record.error()));
  InputFile file;
  auto name = record->text("name");
  if (!name) return fail(std::move(name.error()));
  file.name = std::move(*name);
  auto size = record->u64("size");
  if (!size) return fail(std::move(size.error()));
  file.size = *size;
  auto mtime = record->require("mtime_ns");
  if (!mtime) return fail(std::move(mtime.error()));
  auto mtime_ns = read_mtime(**mtime);
  if (!mtime_ns) return fail(std::move(mtime_ns.error()));
  file.mtime_ns = *mtime_ns;
  auto version = record->optional_u64("version");
  if (!version) return fail(std::move(version.error()));
  file.version = *version;
  return file;
}

}  // namespace

Result<Fingerprint> fingerprint_database_dir(const std::filesystem::path& dir, bool pua) {
  auto canonical = canonical_path(dir);
  if (!canonical) return fail(canonical.error().wrap("{}", display(dir)));
  Fingerprint fingerprint;
  fingerprint.app = std::string(kVersion);
  fingerprint.pua = pua;
  fingerprint.dir = display(*canonical);
  std::error_code error;
  std::filesystem::directory_iterator entries(*canonical, error);
  if (error) return fail(os_error(error.value()));
  for (const auto end = std::filesystem::directory_iterator(); entries != end;
       entries.increment(error)) {
    if (error) break;  // an entry that cannot be read ends the listing as the loader's does
    const std::filesystem::path& path = entries->path();
    const std::string name = display(path.filename());
    const std::string kind = lowercase_extension(name);
    const bool container = is_container_extension(kind);
    if (!container && !is_loadable_extension(kind, /*include_pua=*/true)) continue;
    auto info = file_info_if_present(path, /*follow_links=*/true);
    if (!info) return fail(std::move(info.error()));
    // Gone since the listing, a dangling link, a folder or a FIFO: the loader reads none.
    if (!info->has_value() || (*info)->kind != FileKind::kRegular) continue;
    InputFile file{name, (*info)->size, (*info)->mtime_ns, std::nullopt};
    if (container) file.version = container_version(path, name);
    fingerprint.files.push_back(std::move(file));
  }
  if (error) return fail(os_error(error.value()));
  std::sort(fingerprint.files.begin(), fingerprint.files.end(),
            [](const InputFile& a, const InputFile& b) { return a.name < b.name; });
  return fingerprint;
}

std::string index_name_prefix(const Fingerprint& fingerprint) {
  return "clamav-" + digest_prefix_hex(fingerprint.dir, 4) + "-";
}

std::string index_file_name(const Fingerprint& fingerprint) {
  const std::string json = write_index_json(fingerprint_to_value(fingerprint));
  return index_name_prefix(fingerprint) + digest_prefix_hex(json, 8) + ".bwx";
}

Json fingerprint_to_value(const Fingerprint& fingerprint) {
  Json files = Json::array();
  for (const auto& file : fingerprint.files) {
    Json item = Json::object();
    item["name"] = file.name;
    item["size"] = file.size;
    item["mtime_ns"] = u128_text(file.mtime_ns);
    item["version"] = file.version ? Json(*file.version) : Json(nullptr);
    files.push_back(std::move(item));
  }
  Json value = Json::object();
  value["revision"] = fingerprint.revision;
  value["app"] = fingerprint.app;
  value["pua"] = fingerprint.pua;
  value["dir"] = fingerprint.dir;
  value["files"] = std::move(files);
  return value;
}

std::string write_index_json(const Json& value) {
  // Inside a JSON string every quote is escaped, so `,"mtime_ns":"` can only be a key whose
  // value is a text; the texts of mtime_ns are digits, written back as a bare number.
  const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  static constexpr std::string_view kKey = ",\"mtime_ns\":\"";
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (;;) {
    const std::size_t found = text.find(kKey, at);
    if (found == std::string::npos) break;
    const std::size_t digits = found + kKey.size();
    const std::size_t close = text.find('"', digits);
    out.append(text, at, digits - 1 - at);
    out.append(text, digits, close - digits);
    at = close + 1;
  }
  out.append(text, at, std::string::npos);
  return out;
}

Result<Json> parse_index_json(std::string_view text) {
  return parse_json(text, WideIntegers::kAsDigits);
}

Result<Fingerprint> fingerprint_from_value(const Json& value) {
  auto record = RecordReader::open(value, {"revision", "app", "pua", "dir", "files"});
  if (!record) return fail(std::move(record.error()));
  Fingerprint fingerprint;
  auto revision = record->u64("revision");
  if (!revision) return fail(std::move(revision.error()));
  if (*revision > UINT32_MAX) return fail("`revision` does not fit in 32 bits");
  fingerprint.revision = static_cast<uint32_t>(*revision);
  auto app = record->text("app");
  if (!app) return fail(std::move(app.error()));
  fingerprint.app = std::move(*app);
  auto pua = record->flag("pua");
  if (!pua) return fail(std::move(pua.error()));
  fingerprint.pua = *pua;
  auto dir = record->text("dir");
  if (!dir) return fail(std::move(dir.error()));
  fingerprint.dir = std::move(*dir);
  auto files = record->require("files");
  if (!files) return fail(std::move(files.error()));
  if (!(*files)->is_array()) return fail("invalid type for `files`, expected an array");
  for (const auto& item : **files) {
    auto file = input_file_from_value(item);
    if (!file) return fail(std::move(file.error()));
    fingerprint.files.push_back(std::move(*file));
  }
  return fingerprint;
}

bool same_inputs(const Fingerprint& a, const Fingerprint& b) {
  if (a.revision != b.revision || a.pua != b.pua || a.app != b.app || a.dir != b.dir ||
      a.files.size() != b.files.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.files.size(); ++i) {
    const InputFile& x = a.files[i];
    const InputFile& y = b.files[i];
    if (x.size != y.size || x.mtime_ns != y.mtime_ns || x.name != y.name || x.version != y.version) {
      return false;
    }
  }
  return true;
}

}  // namespace brackwen
