/*
 * Describes a database folder as a sorted list of files with sizes, times and versions, and
 * derives the index file's name from it. fingerprint_database_dir gathers the description;
 * fingerprint_to_value and write_index_json turn it into text, whose digest becomes part of the
 * name. The same form is read back by parse_index_json and fingerprint_from_value, so that
 * same_inputs can compare a stored fingerprint with a fresh one. Modification times are 128 bits
 * wide, which is why they need a codec of their own and special steps when the JSON text is
 * written and parsed.
 */
#include "clamav/fingerprint.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "base/digest.h"
#include "base/hex.h"
#include "base/record_fields.h"
#include "base/utf8.h"
#include "base/version.h"
#include "clamav/cvd_header.h"
#include "clamav/signature_kinds.h"
#include "platform/file_reader.h"
#include "platform/file_status.h"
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
  // Digits come out lowest first, so 305 is collected as "503" and reversed below. Zero would not
  // enter the loop at all, hence its own case above.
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
    // Tests for overflow before multiplying, as a wrapped result would look valid. With a maximum
    // of 255 to keep the numbers small: 25 followed by 5 passes, since (255 - 5) / 10 is 25; 25
    // followed by 6 does not, since (255 - 6) / 10 is 24.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The version in a container's header, or none when its first 512 bytes cannot be had.
std::optional<uint64_t> container_version(const std::filesystem::path& path,
                                          std::string_view name) {
  auto file = open_file(path, OpenPolicy::kFollowLinks);
  if (!file) return std::nullopt;
  std::string header(kCvdHeaderBytes, '\0');
  auto got = file->read_full(std::as_writable_bytes(std::span(header)));
  // A file shorter than a full header has no version, which does not stop the fingerprint. That
  // differs from version 0, which parse_cvd_header gives for a number it cannot read.
  if (!got || *got != kCvdHeaderBytes) return std::nullopt;
  auto parsed = parse_cvd_header(name, header);
  if (!parsed) return std::nullopt;
  return parsed->version;
}

// Nanoseconds as 128 bits: written as a text of digits, which write_index_json turns into a
// bare number, and read from a number or from the digits parse_index_json keeps of a wide one.
struct MtimeCodec {
  using Value = unsigned __int128;
  // A JSON text is refused here although write() produces one: a value has to pass through
  // write_index_json and parse_index_json before it can be read back.
  static Result<unsigned __int128> read(const Json& value, std::string_view) {
    if (value.is_number_unsigned()) return static_cast<unsigned __int128>(value.get<uint64_t>());
    if (value.is_binary()) {
      const auto& bytes = value.get_binary();
      if (auto parsed = parse_u128(
              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
        return *parsed;
      }
      return fail("`mtime_ns` does not fit in 128 bits");
    }
    return fail("invalid type for `mtime_ns`, expected an unsigned integer");
  }
  static Json write(unsigned __int128 value) { return u128_text(value); }
};

struct RevisionCodec {
  using Value = uint32_t;
  static Result<uint32_t> read(const Json& value, std::string_view key) {
    auto revision = json_u64(value, key);
    if (!revision) return fail(std::move(revision.error()));
    // Checked before the cast, which would turn 4294967296 into 0.
    if (*revision > UINT32_MAX) return fail("`revision` does not fit in 32 bits");
    return static_cast<uint32_t>(*revision);
  }
  static Json write(uint32_t revision) { return revision; }
};

// `mtime_ns` must not become the first field, because write_index_json finds it by the comma
// before the key. A change of keys or order also changes the index file names, since they contain
// a digest of this JSON.
constexpr auto kInputFileFields =
    record_fields(required("name", &InputFile::name), required("size", &InputFile::size),
                  required<MtimeCodec>("mtime_ns", &InputFile::mtime_ns),
                  nullable("version", &InputFile::version));

constexpr auto kFingerprintFields = record_fields(
    required<RevisionCodec>("revision", &Fingerprint::revision), required("app", &Fingerprint::app),
    required("pua", &Fingerprint::pua), required("dir", &Fingerprint::dir),
    required<ListCodec<RecordCodec<kInputFileFields>, ListNoun::kArray>>("files",
                                                                         &Fingerprint::files));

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
    // PUA files are listed whatever `pua` says; the flag itself tells the two fingerprints apart.
    if (!container && !is_loadable_extension(kind, /*include_pua=*/true)) continue;
    auto info = file_status_if_present(path, /*follow_links=*/true);
    if (!info) return fail(std::move(info.error()));
    // Gone since the listing, a dangling link, a folder or a FIFO: the loader reads none.
    if (!info->has_value() || (*info)->kind != FileKind::kRegular) continue;
    InputFile file{name, (*info)->size, (*info)->modified.since_1970_ns(), std::nullopt};
    if (container) file.version = container_version(path, name);
    fingerprint.files.push_back(std::move(file));
  }
  // An error from increment() can also end the loop through its condition, so it is tested again
  // here: a partly listed folder gives an error, never a shorter fingerprint.
  if (error) return fail(os_error(error.value()));
  // Directory order is unspecified, while same_inputs compares files by position and the index
  // file name depends on their order in the JSON.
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
  return kFingerprintFields.write(fingerprint);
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
    // Copies up to and including the colon, leaving out the opening quote, then the digits; the
    // search resumes after the closing quote. So `,"mtime_ns":"12"}` becomes `,"mtime_ns":12}`.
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
  return kFingerprintFields.read(value);
}

bool same_inputs(const Fingerprint& a, const Fingerprint& b) {
  // Equal file counts are established here, so the loop below can index both lists with one `i`.
  if (a.revision != b.revision || a.pua != b.pua || a.app != b.app || a.dir != b.dir ||
      a.files.size() != b.files.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.files.size(); ++i) {
    const InputFile& x = a.files[i];
    const InputFile& y = b.files[i];
    if (x.size != y.size || x.mtime_ns != y.mtime_ns || x.name != y.name ||
        x.version != y.version) {
      return false;
    }
  }
  return true;
}

}  // namespace brackwen
