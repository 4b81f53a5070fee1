/*
 * Turns paths into JSON values and back. The exact form may take two keys: put_exact_path adds the
 * hexadecimal one only when the text differs from the path's bytes, and read_path prefers it when
 * present. The codecs work on one value each and keep no state.
 */
#include "base/path_record.h"

#include <string>

#include "base/hex.h"
#include "base/utf8.h"

namespace brackwen {
namespace {

std::string bytes_key(std::string_view key) { return fmt::format("{}_bytes", key); }

}  // namespace

void put_exact_path(Json& object, std::string_view key, const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  // Without the extra key, read_path takes the text as the path itself.
  if (path_text(path) == bytes) return;
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) append_hex(hex, static_cast<uint8_t>(c));
  object[bytes_key(key)] = std::move(hex);
}

Result<std::filesystem::path> read_path(const RecordReader& fields, std::string_view key) {
  // Required even when the exact bytes then replace it.
  auto text = fields.text(key);
  if (!text) return fail(text.error());
  const std::string exact_key = bytes_key(key);
  auto hex = fields.optional_text(exact_key);
  if (!hex) return fail(hex.error());
  if (!*hex) return std::filesystem::path(std::move(*text));
  const auto invalid = [&] {
    return fail("invalid value for `{}`, expected the hexadecimal digits of a path", exact_key);
  };
  // An even length keeps the i + 1 below in range.
  if ((*hex)->empty() || (*hex)->size() % 2 != 0) return invalid();
  std::string bytes;
  bytes.reserve((*hex)->size() / 2);
  for (std::size_t i = 0; i < (*hex)->size(); i += 2) {
    const std::optional<uint8_t> high = hex_digit_value((**hex)[i]);
    const std::optional<uint8_t> low = hex_digit_value((**hex)[i + 1]);
    // A NUL byte ends a path at the system call, so it would name another file.
    if (!high || !low || *high + *low == 0) return invalid();
    // "c3" gives 12 * 16 + 3 = 195, the byte 0xC3.
    bytes.push_back(static_cast<char>(*high * 16 + *low));
  }
  return std::filesystem::path(std::move(bytes));
}

Result<std::filesystem::path> Utf8PathCodec::read(const Json& value, std::string_view key) {
  auto text = json_text(value, key);
  if (!text) return fail(std::move(text.error()));
  return std::filesystem::path(std::move(*text));
}

Result<Json> Utf8PathCodec::write(const std::filesystem::path& path) {
  // Refused here because the JSON writers put U+FFFD in place of invalid bytes, and the path read
  // back would then name another file.
  if (!is_valid_utf8(path.native())) return fail("path contains invalid UTF-8 characters");
  return Json(path.native());
}

Result<std::filesystem::path> TextPathCodec::read(const Json& value, std::string_view key) {
  auto text = json_text(value, key);
  if (!text) return fail(std::move(text.error()));
  return path_from_text(*text);
}

Json TextPathCodec::write(const std::filesystem::path& path) { return path_text(path); }

// Takes the shown text as the path, so a name that display() had to alter does not come back as it
// was.
Result<std::filesystem::path> DisplayPathCodec::read(const Json& value, std::string_view key) {
  return Utf8PathCodec::read(value, key);
}

Json DisplayPathCodec::write(const std::filesystem::path& path) { return display(path); }

Result<Json> paths_to_value(const std::vector<std::filesystem::path>& paths) {
  return ListCodec<Utf8PathCodec>::write(paths);
}

}  // namespace brackwen
