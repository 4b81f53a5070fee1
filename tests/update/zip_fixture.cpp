#include "zip_fixture.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace brackwen::testing {
namespace {

la_ssize_t append_to_string(struct archive*, void* user, const void* data, size_t size) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

void check(struct archive* writer, int code) {
  if (code < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(writer));
}

}  // namespace

std::string make_zip(const std::vector<ZipEntry>& entries, std::string_view password) {
  std::string bytes;
  struct archive* writer = archive_write_new();
  check(writer, archive_write_set_format_zip(writer));
  if (!password.empty()) {
    check(writer, archive_write_set_options(writer, "zip:encryption=zipcrypt"));
    check(writer, archive_write_set_passphrase(writer, std::string(password).c_str()));
  }
  check(writer, archive_write_open(writer, &bytes, nullptr, append_to_string, nullptr));
  for (const ZipEntry& item : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
    check(writer, archive_write_header(writer, entry));
    if (!item.content.empty()) archive_write_data(writer, item.content.data(), item.content.size());
    archive_entry_free(entry);
  }
  check(writer, archive_write_close(writer));
  archive_write_free(writer);
  return bytes;
}

}  // namespace brackwen::testing
