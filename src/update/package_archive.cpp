/*
 * Walks a ZIP archive's headers in order until a name matches, then hands the reader, now placed
 * at that entry's data, to read_entry(), which unpacks it block by block. The size limit is
 * applied twice: to the size the entry declares, before it is unpacked, and to the bytes that
 * really come out.
 */
#include "update/package_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "base/utf8.h"

namespace brackwen {
namespace {

struct ArchiveDeleter {
  void operator()(struct archive* reader) const { archive_read_free(reader); }
};

Error reader_error(struct archive* reader) {
  const char* text = archive_error_string(reader);
  return Error(text != nullptr ? text : "unknown archive error");
}

Result<std::string> read_entry(struct archive* reader, std::string_view entry_name,
                               std::size_t max_entry_bytes, std::string_view archive_name) {
  auto too_large = [&] {
    return fail("{} in {} is larger than {} bytes", entry_name, archive_name, max_entry_bytes);
  };
  std::string text;
  char buffer[65536];
  while (true) {
    // Zero is the end of the entry; a negative code, warnings included, fails the read.
    const la_ssize_t got = archive_read_data(reader, buffer, sizeof buffer);
    if (got < 0)
      return fail(reader_error(reader).wrap("reading {} in {}", entry_name, archive_name));
    if (got == 0) break;
    // Checked before the append, so the text never outgrows the limit: with a limit of 100000, a
    // first block of 65536 fits, and 40000 more would make 105536 and is refused.
    if (text.size() + static_cast<std::size_t>(got) > max_entry_bytes) return too_large();
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // Checked on the whole text, since a character may be split between two blocks.
  if (!is_valid_utf8(text)) {
    return fail("{} in {} is not valid UTF-8 text", entry_name, archive_name);
  }
  return text;
}

}  // namespace

Result<std::optional<std::string>> read_first_text_entry(std::string_view archive,
                                                         std::string_view suffix,
                                                         std::size_t max_entry_bytes,
                                                         std::string_view archive_name) {
  std::unique_ptr<struct archive, ArchiveDeleter> owner(archive_read_new());
  struct archive* reader = owner.get();
  if (reader == nullptr) return fail("the ZIP reader could not be created");
  archive_read_support_format_zip(reader);
  if (archive_read_open_memory(reader, archive.data(), archive.size()) != ARCHIVE_OK) {
    return fail(reader_error(reader).wrap("{} is not a readable ZIP archive", archive_name));
  }
  while (true) {
    struct archive_entry* entry = nullptr;
    const int next = archive_read_next_header(reader, &entry);
    if (next == ARCHIVE_EOF) return std::optional<std::string>();
    if (next != ARCHIVE_OK && next != ARCHIVE_WARN) {
      return fail(reader_error(reader).wrap("{} is not a readable ZIP archive", archive_name));
    }
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    // Comes before the suffix test, so an encrypted entry of another name also fails the call.
    if (archive_entry_is_encrypted(entry)) {
      return fail("{} in {} is encrypted and cannot be opened", name, archive_name);
    }
    if (!name.ends_with(suffix)) continue;  // the next header skips this entry's data
    // An entry may come without a declared size; read_entry() then does the limiting alone. The
    // sign is tested first because a negative size would become huge in the cast.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0 &&
        static_cast<uint64_t>(archive_entry_size(entry)) > max_entry_bytes) {
      return fail("{} in {} is larger than {} bytes", name, archive_name, max_entry_bytes);
    }
    auto text = read_entry(reader, name, max_entry_bytes, archive_name);
    if (!text) return fail(text.error());
    return std::optional<std::string>(std::move(*text));
  }
}

}  // namespace brackwen
